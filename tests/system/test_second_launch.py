"""A second launch of the real binary while one runs: it hands its arguments over and ends; the
running instance brings the settings window up and passes every "velmor://" argument, in order and
unchanged, to the settings page's window.__handleDeepLink."""
import json
import subprocess
import time
import unittest

from harness import BIN, AppTestCase, is_viewable, run, wait_until, xids_of_name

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
