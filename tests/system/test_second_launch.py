"""A second launch of the real binary while one runs: it hands its arguments over and ends; the
running instance brings the settings window up and passes every "velmor://" argument, in order and
unchanged, to the settings page's window.__handleDeepLink."""
import json
import os
import re
import subprocess
import sys
import time
import unittest

from harness import BIN, AppTestCase, is_viewable, run, wait_until, window_geometry, xids_of_name

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from sni_watcher import python_with_gi  # noqa: E402

# The X server's time now, as a launcher puts it into a startup notification id.
SERVER_TIME = """
import gi
gi.require_version("Gtk", "3.0"); gi.require_version("GdkX11", "3.0")
from gi.repository import Gtk, GdkX11
Gtk.init()
w = Gtk.Window()
w.realize()
print(GdkX11.x11_get_server_time(w.get_window()))
"""


def window_property(xid, name):
    """The value of property `name` of window `xid` as xprop prints it, or None."""
    out = run("xprop", "-id", str(xid), name, check=False).stdout.strip()
    m = re.match(re.escape(name) + r"\([A-Z0-9_]+\) = (.*)$", out)
    return m.group(1) if m else None


def user_time(xid):
    """_NET_WM_USER_TIME of a window: on its user-time window when it names one (EWMH)."""
    own = window_property(xid, "_NET_WM_USER_TIME")
    holder = window_property(xid, "_NET_WM_USER_TIME_WINDOW")
    if holder:
        other = window_property(int(holder.split("#")[-1].strip(), 16), "_NET_WM_USER_TIME")
        if other is not None:
            return int(other)
    return int(own) if own is not None else None

SETTINGS_TITLE = "Velmor \u2014 Settings"

# Replaces the page's handler with a recorder (the sign-in code defines the real one).
RECORD = """
window.__links = [];
window.__handleDeepLink = (url) => { window.__links.push(url); };
return true;
"""


class SecondLaunchTest(AppTestCase):
    def start_app(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        # The page defines its own handler once its sign-in code is hooked up; replacing it
        # before then would leave the page's one in place.
        wait_until(lambda: app.eval("settings", "return typeof window.__handleDeepLink === 'function'"),
                   what="the page's deep-link handler")
        app.eval("settings", RECORD)
        return app

    def launch(self, app, *args):
        second = subprocess.run([BIN, *args], env=app.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        return second

    def links(self, app):
        return app.eval("settings", "return window.__links")

    def test_links_reach_the_page_in_order_and_unchanged(self):
        app = self.start_app()
        tricky = 'velmor://auth/callback?email=a"b\\c&x=</script>\u2028\u00e9'
        self.launch(app, "--some-option", "velmor://auth/callback?error=waitlist", "VELMOR://no",
                    "velmor:/", tricky, "velmor://")
        got = wait_until(lambda: (lambda l: len(l) == 3 and l)(self.links(app)), what="three links")
        self.assertEqual(got, ["velmor://auth/callback?error=waitlist", tricky, "velmor://"])
        # Bytes that are not UTF-8 arrive replaced, never breaking the script.
        self.launch(app, b"velmor://bad\xff\xfe")
        wait_until(lambda: len(self.links(app)) == 4, what="fourth link")
        self.assertEqual(self.links(app)[3], "velmor://bad\ufffd\ufffd")
        second = self.launch(app, "velmor://auth/callback?accessToken=SECRET")
        wait_until(lambda: len(self.links(app)) == 5, what="fifth link")
        # Deep links are never logged, by either process.
        self.assertNotIn("SECRET", app.stderr())
        self.assertNotIn(b"SECRET", second.stderr + second.stdout)

    def test_second_launch_shows_the_hidden_settings_window(self):
        app = self.start_app()
        xid = wait_until(lambda: (xids_of_name(SETTINGS_TITLE) or [None])[0], what="settings")
        wait_until(lambda: is_viewable(xid), what="settings visible")
        run("wmctrl", "-i", "-c", hex(xid))
        wait_until(lambda: not is_viewable(xid), what="settings hidden")
        self.launch(app)
        wait_until(lambda: is_viewable(xid), what="settings shown")
        wait_until(lambda: run("xdotool", "getactivewindow", check=False).stdout.strip() == str(xid),
                   what="settings focused")
        self.assertEqual(xids_of_name(SETTINGS_TITLE), [xid])
        # No link, no call; the page kept its state (it was hidden, not reloaded).
        time.sleep(0.3)
        self.assertEqual(self.links(app), [])

    def test_a_launch_with_a_startup_id_brings_the_window_forward_with_its_time(self):
        # Under a window manager that prevents focus stealing, a window gets the focus over the
        # one the user last worked in only with a user time later than that work: the launch's.
        app = self.start_app()
        xid = wait_until(lambda: (xids_of_name(SETTINGS_TITLE) or [None])[0], what="settings")
        wait_until(lambda: is_viewable(xid), what="settings visible")
        other = subprocess.Popen(["xmessage", "-geometry", "500x400+100+100", "other work"],
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (other.kill(), other.wait()))
        oxid = wait_until(lambda: (xids_of_name("xmessage") or [None])[0], what="other window")
        py = python_with_gi()
        if not py:
            self.skipTest("no Python with PyGObject")
        for hidden in (True, False):
            with self.subTest("hidden" if hidden else "shown, another window focused"):
                if hidden:
                    run("wmctrl", "-i", "-c", hex(xid))
                    wait_until(lambda: not is_viewable(xid), what="settings hidden")
                wait_until(lambda: is_viewable(oxid), what="other window shown")
                x, y, w, h = window_geometry(oxid)
                run("xdotool", "mousemove", str(x + w // 2), str(y + h // 3), "click", "1")
                wait_until(lambda: run("xdotool", "getactivewindow").stdout.strip() == str(oxid),
                           what="the other window focused")
                t = int(run(py, "-c", SERVER_TIME).stdout.strip())
                startup_id = f"velmor-test-{os.getpid()}-{int(hidden)}_TIME{t}"
                second = subprocess.run([BIN], env={**app.env, "DESKTOP_STARTUP_ID": startup_id},
                                        capture_output=True, timeout=30)
                self.assertEqual(second.returncode, 0, second.stderr)
                wait_until(lambda: is_viewable(xid), what="settings shown")
                wait_until(lambda: run("xdotool", "getactivewindow").stdout.strip() == str(xid),
                           what="settings focused")
                self.assertEqual(user_time(xid), t)
                self.assertEqual(window_property(xid, "_NET_STARTUP_ID"), json.dumps(startup_id))

    def test_page_without_a_handler_is_left_alone(self):
        app = self.start_app()
        app.eval("settings", "delete window.__handleDeepLink; window.__errors = [];"
                 " window.addEventListener('error', e => window.__errors.push(String(e.message)));"
                 " return true")
        self.launch(app, "velmor://auth/callback?error=waitlist")
        time.sleep(0.5)
        self.assertEqual(app.eval("settings", "return window.__errors"), [])
        self.assertIsNone(app.proc.poll())


if __name__ == "__main__":
    unittest.main()
