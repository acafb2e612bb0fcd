"""Updates in the real binary: the settings page's version line, and the update check that its
mount and every focus gained start.

The test executable, told no other origins, speaks only to the compiled https origin, as the
release executable does (it is the same code plus the automation socket). The test gives it a
proxy of its own on 127.0.0.1 (the standard proxy variables, which the HTTP client honours like
any desktop program): the proxy writes down each tunnel asked of it and refuses it, so every check
is seen leaving for the compiled origin and fails without touching the network.

Told the local service's origins (VELMOR_API_ORIGIN and VELMOR_WEB_ORIGIN), the test executable
reaches the service itself: those tests show an offer and a refused install end to end, and a
second "Update and restart" while a download runs; they are skipped while the test executable
does not take its origins from the environment.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import BIN, VERSION, AppTestCase, is_viewable, run, wait_until, xids_of_name

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from service import LocalService, minisign_keypair, minisign_sign  # noqa: E402

SETTINGS_TITLE = "Velmor \u2014 Settings"
MANIFEST_PATH = "/desktop/releases/latest.json"


def takes_origins_from_environment(binary):
    """Whether the test executable reads VELMOR_API_ORIGIN (the name is in its image then)."""
    try:
        with open(binary, "rb") as f:
            return b"VELMOR_API_ORIGIN" in f.read()
    except OSError:
        return False


# The test executable (VELMOR_BIN): with the compiled origins when told none, the local service's
# when it takes them from the environment. The release executable itself has no automation socket.
RELEASE_BIN = BIN
TEST_BIN = BIN if takes_origins_from_environment(BIN) else ""

# What the footer shows, as the rider reads it (innerText applies the label's upper case).
FOOTER = "const f = document.querySelector('footer'); return f ? f.innerText : null"

# Records, from now on, every time the footer's text changes.
WATCH_FOOTER = """
window.__footer = [];
const f = document.querySelector('footer');
new MutationObserver(() => window.__footer.push(f.innerText))
  .observe(f, {subtree: true, childList: true, characterData: true});
return true;
"""


class RefusingProxy:
    """An HTTP proxy on 127.0.0.1 that writes down the first line of each request and answers 403."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            data = b""
            conn.settimeout(10)
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                with self._lock:
                    self.lines.append(data.split(b"\r\n", 1)[0].decode("latin-1"))
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except OSError:
                pass

    def seen(self):
        with self._lock:
            return list(self.lines)

    def close(self):
        self.sock.close()


def proxy_env(url):
    env = {name: url for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                  "all_proxy", "ALL_PROXY")}
    env.update({"no_proxy": "", "NO_PROXY": ""})
    return env


def test_origin_env(svc):
    """How the test-origin executable is told the local service's origins."""
    return {"VELMOR_API_ORIGIN": svc.api_origin, "VELMOR_WEB_ORIGIN": svc.web_origin}


# Clicks the footer's "Update and restart".
CLICK_INSTALL = ("[...document.querySelectorAll('footer button')]"
                 ".find(b => b.textContent === 'Update and restart').click(); return true")


def settings_xid():
    return wait_until(lambda: (xids_of_name(SETTINGS_TITLE) or [None])[0], what="settings window")


def active_window():
    return run("xdotool", "getactivewindow", check=False).stdout.strip()


class UpdatesTest(AppTestCase):
    def settle(self, count, what, quiet=1.0, timeout=20.0):
        """Waits until count() has not changed for `quiet` seconds; returns its value."""
        deadline = time.monotonic() + timeout
        last, since = count(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = count()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return last
        raise AssertionError(f"{what} never settled (last: {last})")

    def hide_and_bring_forward(self, app, xid):
        """Closes the settings window (it hides), then a second launch brings it forward."""
        run("wmctrl", "-i", "-c", hex(xid))
        wait_until(lambda: not is_viewable(xid), what="settings hidden")
        second = subprocess.run([app.proc.args[0]], env=app.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_until(lambda: is_viewable(xid), what="settings shown")
        wait_until(lambda: active_window() == str(xid), what="settings focused")

    def test_version_line_and_one_check_per_focus_gained(self):
        proxy = RefusingProxy()
        self.addCleanup(proxy.close)
        app = self.start(binary=RELEASE_BIN, extra_env=proxy_env(proxy.url)).connect()
        app.wait_page_ready("settings")
        xid = settings_xid()
        wait_until(lambda: is_viewable(xid), what="settings visible")

        # The check at mount went to the compiled origin, failed there, and the footer says so
        # above the version line.
        wait_until(lambda: app.eval("settings", FOOTER) == "Update failed\nV" + VERSION,
                   what="the failed check and the version line")
        before = self.settle(lambda: len(proxy.seen()), "the start's checks")
        self.assertGreaterEqual(before, 1)
        self.assertEqual(set(proxy.seen()), {"CONNECT api.velmor.app:443 HTTP/1.1"})

        app.eval("settings", WATCH_FOOTER)
        self.hide_and_bring_forward(app, xid)
        wait_until(lambda: len(proxy.seen()) > before, what="a check after the focus")
        self.assertEqual(self.settle(lambda: len(proxy.seen()), "the focus's check"), before + 1)
        self.assertEqual(proxy.seen()[-1], "CONNECT api.velmor.app:443 HTTP/1.1")
        # Its "checking" cleared the error row, and its failure brought it back.
        changes = app.eval("settings", "return window.__footer")
        self.assertIn("V" + VERSION, changes)
        self.assertEqual(changes[-1], "Update failed\nV" + VERSION)

    @unittest.skipUnless(TEST_BIN, "needs the test-origin executable")
    def test_offer_from_the_local_service_and_a_refused_install(self):
        tmp = tempfile.mkdtemp(prefix="velmor-update-")
        self.addCleanup(shutil.rmtree, tmp, True)
        folder = os.path.join(tmp, "bin")
        os.mkdir(folder)
        binary = os.path.join(folder, "velmor")
        shutil.copy2(TEST_BIN, binary)
        with open(binary, "rb") as f:
            original = f.read()
        # A release signed by a key of the test's own: not the compiled-in one, so refused.
        _pub, sec = minisign_keypair(tmp)
        release = b"#!/bin/sh\necho not to be installed\n"
        svc = LocalService()
        self.addCleanup(svc.close)
        svc.publish_release("99.0.0", release, minisign_sign(release, sec))

        app = self.start(binary=binary, extra_env=test_origin_env(svc)).connect()
        app.wait_page_ready("settings")
        xid = settings_xid()
        wait_until(lambda: app.eval("settings", FOOTER) == "Update and restart\nV" + VERSION,
                   what="the offer")
        checks = self.settle(lambda: len(svc.requests(MANIFEST_PATH)), "the start's checks")
        self.hide_and_bring_forward(app, xid)
        self.assertEqual(self.settle(lambda: len(svc.requests(MANIFEST_PATH)), "the focus's check"),
                         checks + 1)

        app.eval("settings", CLICK_INSTALL)
        svc.wait_request("/desktop/releases/velmor-99.0.0-linux-x86_64")
        wait_until(lambda: app.eval("settings", FOOTER) == "Update failed\nV" + VERSION,
                   what="the refused install")
        self.assertIsNone(app.proc.poll())
        with open(binary, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(os.listdir(folder), ["velmor"])

    @unittest.skipUnless(TEST_BIN, "needs the test-origin executable")
    def test_a_second_install_during_a_download_waits_for_that_download(self):
        tmp = tempfile.mkdtemp(prefix="velmor-update-")
        self.addCleanup(shutil.rmtree, tmp, True)
        folder = os.path.join(tmp, "bin")
        os.mkdir(folder)
        binary = os.path.join(folder, "velmor")
        shutil.copy2(TEST_BIN, binary)
        _pub, sec = minisign_keypair(tmp)
        release = b"#!/bin/sh\necho not to be installed\n"
        release_path = "/desktop/releases/velmor-99.0.0-linux-x86_64"
        svc = LocalService()
        self.addCleanup(svc.close)
        svc.publish_release("99.0.0", release, minisign_sign(release, sec))
        svc.hang(release_path)  # the download runs until the test lets it end

        app = self.start(binary=binary, extra_env=test_origin_env(svc)).connect()
        app.wait_page_ready("settings")
        xid = settings_xid()
        downloading = "Downloading update\nV" + VERSION
        wait_until(lambda: app.eval("settings", FOOTER) == "Update and restart\nV" + VERSION,
                   what="the offer")
        app.eval("settings", CLICK_INSTALL)
        svc.wait_request(release_path)
        wait_until(lambda: app.eval("settings", FOOTER) == downloading, what="the download")

        # A check that ends during the download offers the release again; its button is pressed.
        app.eval("settings", WATCH_FOOTER)
        self.hide_and_bring_forward(app, xid)
        offered = "Update and restart\nV" + VERSION
        wait_until(lambda: app.eval("settings", FOOTER) == offered,
                   what="the offer during the download")
        app.eval("settings", CLICK_INSTALL)
        wait_until(lambda: app.eval("settings", FOOTER) != offered, what="the second install")
        time.sleep(1.5)  # room for a refusal of the second install to arrive
        changes = app.eval("settings", "return window.__footer")
        self.assertEqual(changes[-1], downloading, changes)
        self.assertFalse([c for c in changes if c.startswith("Update failed")], changes)
        self.assertEqual(len(svc.requests(release_path)), 1)  # the same download, not a second

        # The download ends without the file: a failure that did happen shows, for both clicks.
        svc.unhang()
        wait_until(lambda: app.eval("settings", FOOTER) == "Update failed\nV" + VERSION,
                   what="the failed download")
        self.assertIsNone(app.proc.poll())
        self.assertEqual(os.listdir(folder), ["velmor"])


if __name__ == "__main__":
    unittest.main()
