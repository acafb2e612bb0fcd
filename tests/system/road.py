"""The road of one ride on one machine, shared by the end-to-end system test, `make demo` and the
latency benchmark: the local service with its phone simulator, a desktop whose web browser hands
every link it is asked to open to the caller, the test build pointed at the service, and the
sign-in through the app's loopback receiver with Playwright-core's Chromium as the browser.

    with Road(binary) as road:                # the service, the desktop, the app (not signed in)
        road.sign_in()                        # "Sign in" -> browser -> sign-in page -> loopback
        road.service.set_scenario("workout")  # the ride starts; the app polls and shows the HUD
        road.wait_hud(True); road.hud()       # {"power": "212W", "badge": "Live local connection", ...}

Runs inside scripts/test-env or on any X display with a D-Bus session bus.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "fakes")
sys.path.insert(0, FAKES)
from service import LocalService  # noqa: E402

BROWSER = os.path.join(FAKES, "browser.mjs")
BROWSER_HANDLER = os.path.join(FAKES, "browser-handler")
BROWSER_ENTRY = "velmor-test-browser.desktop"

# Presses the settings page's "Sign in" once the account section offers it.
PRESS_SIGN_IN = """
const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Sign in');
if (!b) return false;
b.click();
return true;
"""

# What the HUD page shows, read from its DOM: the power tile's value, the connection badge's
# accessible name, the overlay's slots and which graphs are drawn.
READ_HUD = """
const hero = document.querySelector('[data-slot="power"] span');
const badge = document.querySelector('[data-slot="misc"] [role="img"][aria-label]');
const graphs = {rideGraph: '.ftp-line', routeMap: '.route-line', elevationProfile: '.profile-line'};
return {
  power: hero ? hero.textContent.trim() : null,
  badge: badge ? badge.getAttribute('aria-label') : null,
  slots: [...document.querySelectorAll('[data-slot]')].map(e => e.dataset.slot),
  graphs: Object.keys(graphs).filter(g => document.querySelector(graphs[g])),
  signedOut: document.body.innerText.includes('Signed out'),
};
"""


class Desktop:
    """The web browser of a private desktop (XDG folders under `home`, as harness.App lays
    them out): an http and https handler whose every link lands in the inbox file."""

    def __init__(self, home):
        self.inbox = os.path.join(home, "browser-inbox")
        apps = os.path.join(home, "data", "applications")
        config = os.path.join(home, "config")
        os.makedirs(apps, exist_ok=True)
        os.makedirs(config, exist_ok=True)
        open(self.inbox, "w").close()
        with open(os.path.join(apps, BROWSER_ENTRY), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                    f"Exec={BROWSER_HANDLER} {self.inbox} %u\nNoDisplay=true\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n"
                    f"x-scheme-handler/http={BROWSER_ENTRY}\nx-scheme-handler/https={BROWSER_ENTRY}\n")

    def opened(self):
        """Every link the desktop was asked to open, oldest first."""
        with open(self.inbox) as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def environment(self):
        """{name: value} of the environment the browser was started with, the last time."""
        with open(self.inbox + ".env") as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    def wait_opened(self, count=1, timeout=20.0):
        return harness.wait_until(lambda: len(self.opened()) >= count and self.opened(), timeout,
                                  what=f"{count} link(s) opened in the browser")


def visit(url, timeout=30.0, screenshot=None):
    """Chromium visits `url` and follows its redirects; what browser.mjs prints (see there)."""
    cmd = ["node", BROWSER, url, "--timeout", str(int(timeout * 1000))]
    if screenshot:
        cmd += ["--screenshot", screenshot]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 30)
    if r.returncode != 0:
        raise AssertionError(f"the browser could not open the page: {r.stderr.strip()}")
    return json.loads(r.stdout)


class Road:
    """The service (scenario `scenario`, phone at `phone_rate` samples/s), a private desktop and
    the app `binary` with its origins pointed at the service. `home`: the app's folder (made
    when None; removed by close() only then)."""

    def __init__(self, binary, scenario="inactive", phone_rate=4.0, replay_speed=300.0,
                 home=None, app_factory=None, app_env=None, manifest=None, **service_args):
        self.service = LocalService(scenario=scenario, phone_rate=phone_rate,
                                    replay_speed=replay_speed, **service_args)
        if manifest is not None:  # served before the app's first update check
            self.service.set_manifest(manifest)
        self._own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="velmor-road-", dir=os.environ.get("TEST_ENV_ROOT"))
        self.desktop = Desktop(self.home)
        env = {"VELMOR_API_ORIGIN": self.service.api_origin,
               "VELMOR_WEB_ORIGIN": self.service.web_origin, **(app_env or {})}
        make = app_factory or harness.App
        self.app = make(extra_env=env, home=self.home, binary=binary)
        self.app.connect(timeout=60)
        self.app.wait_page_ready("settings", timeout=60)
        self.app.wait_page_ready("hud", timeout=60)
        self.browser_visits = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.app.stop()
        self.service.close()
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)

    # ---- sign-in
    def press_sign_in(self, timeout=30.0):
        harness.wait_until(lambda: self.app.eval("settings", PRESS_SIGN_IN), timeout,
                           what='"Sign in" in the settings page')

    def sign_in(self, timeout=60.0):
        """Presses "Sign in", lets Chromium open the page that the app asked the desktop to
        open, and waits until the settings page shows the signed-in rider. Returns the link the
        app opened and what the browser saw."""
        before = len(self.desktop.opened())
        self.press_sign_in()
        return self.finish_sign_in(self.desktop.wait_opened(before + 1, timeout)[before], timeout)

    def finish_sign_in(self, link, timeout=60.0):
        """The browser's half of sign_in(), for the `link` that the app opened."""
        seen = visit(link, timeout)
        self.browser_visits.append(seen)
        self.wait_signed_in(timeout)
        return link, seen

    def sign_in_with_link(self, timeout=60.0):
        """Signs in by the rider's other road, without the loopback receiver: the sign-in link
        of a token set the service issued, handed to a second launch as the desktop hands a
        velmor:// link; waits until the settings page shows the rider."""
        tokens = self.service.issue_tokens()
        link = "velmor://auth/callback?" + urllib.parse.urlencode(tokens)
        subprocess.run([self.app.proc.args[0], link], env=self.app.env, capture_output=True,
                       timeout=30, check=True)
        self.wait_signed_in(timeout)

    def wait_signed_in(self, timeout=60.0):
        harness.wait_until(lambda: self.app.eval(
            "settings", "return document.body.innerText.includes(%s)" % json.dumps(self.service.email)),
            timeout, what="the signed-in rider in the settings page")

    # ---- the HUD
    def hud(self):
        return self.app.eval("hud", READ_HUD)

    def hud_visible(self):
        return bool(self.app.windows().get("hud", {}).get("visible"))

    def wait_hud(self, visible=True, timeout=30.0):
        harness.wait_until(lambda: self.hud_visible() == visible, timeout,
                           what="the HUD " + ("shown" if visible else "hidden"))

    def wait_badge(self, label, timeout=30.0):
        return harness.wait_until(lambda: (lambda h: h if h["badge"] == label else None)(self.hud()),
                                  timeout, what=f'the badge "{label}"')

