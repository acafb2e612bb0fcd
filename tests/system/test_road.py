"""The road of one ride, end to end, with the real test build, the local service and the phone
simulator: the pages learn the service's origins from the host; the release binary takes none
from its environment; a rider signs in through the loopback with Chromium as the browser (or by a
callback link handed to a second launch) and no token lands on the disk in clear; a ride starts and
the HUD shows the phone's values with the badge "lan", the link drops and it says "server", comes
back and says "lan" again, the ride ends, the HUD hides and the sleep-prevention child is gone; and
`make demo` plays a workout ride and a route ride headless, saving its screenshots."""
import json
import os
import re
import subprocess
import tempfile
import time
import unittest

import road
from harness import (BIN, SRC, AppTestCase, is_viewable, run, screenshot, sleep_helpers,
                     wait_until, xids_of_name)
from test_updates import RefusingProxy

RELEASE_BIN = os.environ.get("VELMOR_RELEASE_BIN", "")
SETTINGS_TITLE = "Velmor \u2014 Settings"
ORIGIN_VARIABLES = (b"VELMOR_API_ORIGIN", b"VELMOR_WEB_ORIGIN")
# Which of its states the settings page's account section shows.
ACCOUNT_SECTION = """
const buttons = [...document.querySelectorAll('button')].map(b => b.textContent.trim());
return {signIn: buttons.includes('Sign in'), signOut: buttons.includes('Sign out'),
        email: document.body.innerText.includes(%s)};
"""
SIGN_IN_CENTRE = """
const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Sign in');
if (!b) return null;
const r = b.getBoundingClientRect();
return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
"""


def refusing_https(test):
    """Proxy settings that send every https request of the app to a proxy that writes it down
    and refuses it: the release origins are never reached from a test."""
    proxy = RefusingProxy()
    test.addCleanup(proxy.close)
    return proxy, {"https_proxy": proxy.url, "HTTPS_PROXY": proxy.url}


def hud_drawn(path):
    """Whether the HUD's tiles are on the screenshot: where the power tile lies (top right of the
    1280-pixel screen) is not the bare desktop's one colour."""
    out = run("convert", path, "-crop", "200x80+1048+32", "-format", "%[fx:standard_deviation]",
              "info:").stdout
    return float(out) > 0.02


def assert_hud_drawn(test, path):
    test.assertTrue(hud_drawn(path), f"no power tile on {path}")


def screenshot_of_hud(name):
    """A screenshot once the HUD's tiles are on the screen: a window's first frames come a moment
    after its page has drawn them (longer with software GL and a cold shader cache)."""
    return wait_until(lambda: (lambda path: path if hud_drawn(path) else None)(screenshot(name)),
                      timeout=20, interval=0.2, what=f"the HUD's tiles on {name}")


class TestOriginsTest(AppTestCase):
    def test_pages_learn_the_origins_that_the_host_was_started_with(self):
        with road.LocalService() as svc:
            app = self.start(extra_env={"VELMOR_API_ORIGIN": svc.api_origin,
                                        "VELMOR_WEB_ORIGIN": svc.web_origin}).connect()
            want = {"api": svc.api_origin, "web": svc.web_origin}
            for label in ("settings", "hud"):
                app.wait_page_ready(label)
                got = app.eval(label, """
                    const o = window.__HOST_IPC__.origins;
                    o.api = 'https://elsewhere.example';  // read-only: ignored
                    return {origins: o, frozen: Object.isFrozen(o)};""")
                self.assertEqual(got, {"origins": want, "frozen": True}, label)
            app.stop()  # one instance at a time: a second launch hands over and ends

        _, offline = refusing_https(self)
        plain = self.start(extra_env=offline).connect()
        plain.wait_page_ready("settings")
        self.assertEqual(plain.eval("settings", "return window.__HOST_IPC__.origins"),
                         {"api": "https://api.velmor.app", "web": "https://velmor.app"})

    def test_a_variable_that_names_no_origin_stops_the_start(self):
        app = self.start(extra_env={"VELMOR_WEB_ORIGIN": "http://elsewhere.example:8080"})
        self.assertEqual(app.wait_exit(30), 101)
        self.assertEqual(app.stderr().splitlines(),
                         ["service origins: VELMOR_WEB_ORIGIN is not an https origin or "
                          "http://127.0.0.1:PORT, with no path"])


class ReleaseBinaryTest(AppTestCase):
    """The release binary has no way to take its origins from the environment."""

    def setUp(self):
        super().setUp()
        if not RELEASE_BIN:
            self.skipTest("VELMOR_RELEASE_BIN not set")

    def test_names_neither_variable_nor_holds_the_code_that_reads_them(self):
        for binary, present in ((BIN, True), (RELEASE_BIN, False)):
            with open(binary, "rb") as f:
                data = f.read()
            for name in ORIGIN_VARIABLES:
                self.assertEqual(name in data, present, (binary, name))
            symbols = run("nm", "-C", binary).stdout
            self.assertEqual("velmor::test_build::" in symbols, present, binary)

    @staticmethod
    def click_sign_in(desktop, where):
        """Clicks "Sign in" at `where` (x, y in the settings window) as a rider would, again
        every two seconds, until the desktop is asked to open a link; returns the links."""
        xid = wait_until(lambda: (xids_of_name(SETTINGS_TITLE) or [None])[0], 60,
                         what="the settings window")

        def clicked():
            run("xdotool", "mousemove", "--window", str(xid), str(where[0]), str(where[1]),
                "click", "1", check=False)
            time.sleep(2)
            return desktop.opened()
        return wait_until(clicked, 60, interval=0, what='a link opened after "Sign in"')

    def test_started_with_the_variables_it_still_calls_its_https_origins(self):
        # Both binaries get the variables naming the local service; https requests go to a proxy
        # that writes them down and refuses them, so nothing leaves the machine. The test build
        # shows that the variables are taken (its update check and sign-in page are the local
        # service's) and where "Sign in" is; the release binary has the same pages.
        proxy, offline = refusing_https(self)
        where = None
        for binary in (BIN, RELEASE_BIN):
            with road.LocalService() as svc:
                home = tempfile.mkdtemp(prefix="velmor-app-", dir=os.environ.get("TEST_ENV_ROOT"))
                desktop = road.Desktop(home)
                app = self.start(home=home, binary=binary,
                                 extra_env={"VELMOR_API_ORIGIN": svc.api_origin,
                                            "VELMOR_WEB_ORIGIN": svc.web_origin, **offline})
                if binary == BIN:
                    svc.wait_request("/desktop/releases/latest.json", timeout=60)
                    app.connect()
                    app.wait_page_ready("settings")
                    where = wait_until(lambda: app.eval("settings", SIGN_IN_CENTRE),
                                       what='"Sign in"')
                links = self.click_sign_in(desktop, where)
                origin = svc.web_origin if binary == BIN else "https://velmor.app"
                for link in links:
                    self.assertRegex(link, "^" + re.escape(origin) + r"/login\?desktop=\d+$")
                if binary == RELEASE_BIN:
                    wait_until(lambda: "CONNECT api.velmor.app:443 HTTP/1.1" in proxy.seen(),
                               what="the release binary's update check")
                    self.assertEqual(svc.requests(), [])
                app.stop()  # one instance at a time


def files_under(folder):
    for root, _, names in os.walk(folder):
        for name in names:
            yield os.path.join(root, name)


class OneRideTest(AppTestCase):
    def start_road(self, **kw):
        r = road.Road(BIN, app_factory=lambda **a: self.start(**a), **kw)
        self.addCleanup(r.service.close)
        return r

    def assert_no_token_on_disk(self, r, tokens):
        data = r.app.env["XDG_DATA_HOME"]
        self.assertTrue(os.path.exists(os.path.join(data, "app.velmor.desktop", "auth.json")))
        for path in files_under(data):
            with open(path, "rb") as f:
                content = f.read()
            for token in tokens:
                self.assertNotIn(token.encode(), content, path)

    def test_sign_in_ride_link_drop_and_end(self):
        r = self.start_road(phone_rate=4)
        svc = r.service

        # Sign-in: "Sign in" opens the service's sign-in page in the browser with the loopback
        # port; the page redirects the browser to the receiver, which hands the tokens over.
        link, seen = r.sign_in()
        m = re.fullmatch(re.escape(svc.web_origin) + r"/login\?desktop=(\d+)", link)
        self.assertTrue(m, link)
        receiver = f"http://127.0.0.1:{m.group(1)}/"
        self.assertEqual(seen["hops"], [svc.web_origin + "/login", receiver], seen)
        self.assertEqual((seen["status"], seen["url"]), (200, receiver), seen)
        self.assertIn("Signed in", seen["text"])
        issued = svc.issued[-1]
        self.assertTrue(svc.wait_request("/api/v1/me", lambda q: q.header("Authorization") ==
                                         "Bearer " + issued["accessToken"]))
        self.assert_no_token_on_disk(r, (issued["accessToken"], issued["refreshToken"]))

        # A ride starts: the poll finds it, the HUD shows, the link to the phone comes up.
        svc.set_scenario("workout")
        r.wait_hud(True)
        r.wait_badge("Live local connection")
        sent = {str(round(s.message["power"])) for s in svc.phone.sent("trainer_data")}
        hud = wait_until(lambda: (lambda h: h if h["power"] in sent else None)(r.hud()),
                         what="a power value the phone sent")
        self.assertIn("rideGraph", hud["graphs"])
        screenshot_of_hud("road-workout-lan.png")

        # The link drops and the phone refuses the code from now on: the ride goes on relayed.
        svc.phone.refuse_code(True)
        svc.phone.drop()
        r.wait_badge("Relayed connection")
        self.assertTrue(r.hud_visible())
        screenshot("road-workout-server.png")

        # The phone takes the code again: the controller's next try brings the link back.
        svc.phone.refuse_code(False)
        r.wait_badge("Live local connection")

        # The ride ends: the HUD hides and the child that kept the machine awake is gone.
        sleep_child = wait_until(lambda: (sleep_helpers(r.app.proc.pid) or [None])[-1],
                                 what="the sleep-prevention child")
        self.assertTrue(os.path.exists(f"/proc/{sleep_child}"))
        svc.stop_ride()
        r.wait_hud(False)
        wait_until(lambda: not os.path.exists(f"/proc/{sleep_child}"),
                   what="the sleep-prevention child gone")

    def test_sign_in_by_a_link_handed_to_a_second_launch(self):
        # The rider's other road: the service's callback link, opened by the desktop, reaches
        # the running instance through a second launch; no loopback receiver is involved.
        r = self.start_road()
        r.sign_in_with_link()
        issued = r.service.issued[-1]
        self.assertTrue(r.service.wait_request("/api/v1/me", lambda q: q.header("Authorization") ==
                                               "Bearer " + issued["accessToken"]))
        self.assert_no_token_on_disk(r, (issued["accessToken"], issued["refreshToken"]))


    def test_a_refused_refresh_offers_sign_in_and_a_new_sign_in_brings_the_next_ride(self):
        # Tokens with less than a minute of life are renewed at the first poll; the service
        # refuses the renewal. The tokens are gone, and the settings page says so: it offers
        # "Sign in", also once the rider has closed its window and a second launch brought it back.
        r = self.start_road(access_ttl=30)
        svc = r.service
        svc.refresh_status = 401
        r.sign_in_with_link()
        svc.wait_request("/api/v1/auth/refresh", timeout=30)
        signed_out = {"signIn": True, "signOut": False, "email": False}
        section = ACCOUNT_SECTION % json.dumps(svc.email)
        wait_until(lambda: r.app.eval("settings", section) == signed_out,
                   what='"Sign in" after the refused refresh')
        xid = wait_until(lambda: (xids_of_name(SETTINGS_TITLE) or [None])[0], what="the settings")
        run("wmctrl", "-i", "-c", hex(xid))
        wait_until(lambda: not is_viewable(xid), what="the settings window closed")
        subprocess.run([r.app.proc.args[0]], env=r.app.env, capture_output=True, timeout=30,
                       check=True)
        wait_until(lambda: is_viewable(xid), what="the settings window back")
        self.assertEqual(r.app.eval("settings", section), signed_out)

        # The rider signs in again, with tokens that last: the next ride brings the HUD.
        svc.refresh_status = None
        svc.access_ttl = 3600
        r.sign_in()
        svc.set_scenario("workout")
        r.wait_hud(True)
        self.assertFalse(r.hud()["signedOut"])


class DemoTest(unittest.TestCase):
    def test_make_demo_headless_plays_a_workout_and_a_route_ride(self):
        out = tempfile.mkdtemp(prefix="velmor-demo-", dir=os.environ.get("TEST_ENV_ROOT"))
        env = {k: v for k, v in os.environ.items()
               if not (k.startswith("TEST_ENV_") or k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"))}
        r = subprocess.run(["make", "-s", "-C", SRC, "demo",
                            f"DEMO_ARGS=--ride-seconds 6 --out {out}"],
                           env=env, capture_output=True, text=True, timeout=280)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        with open(os.path.join(out, "demo.json")) as f:
            report = json.load(f)
        rides = {ride["scenario"]: ride for ride in report["rides"]}
        self.assertEqual(list(rides), ["workout", "route"])
        self.assertIn("rideGraph", rides["workout"]["hud"]["graphs"])
        self.assertIn("route", rides["route"]["hud"]["slots"])
        self.assertIn("routeMap", rides["route"]["hud"]["graphs"])
        for ride in rides.values():
            assert_hud_drawn(self, os.path.join(out, ride["screenshot"]))


if __name__ == "__main__":
    unittest.main()
