"""The automation socket of the system tests belongs to the test executable only: the release
executable carries no code for it and opens none. The test executable never puts its socket in the
place of something that exists (only a stale socket of its own, as a killed run leaves, is
replaced), and removes the socket at exit, SIGTERM and a restart included, unless the path has
become something else."""
import os
import socket
import tempfile
import time
import unittest

from harness import RELEASE_BIN, AppTestCase, wait_until, xids_of_name

SETTINGS_TITLE = "Velmor \u2014 Settings"


class AutomationSocketTest(AppTestCase):
    def wait_settings(self, app):
        wait_until(lambda: xids_of_name(SETTINGS_TITLE), what="settings window")
        self.assertIsNone(app.proc.poll())

    def test_the_release_executable_has_none(self):
        if not RELEASE_BIN:
            self.skipTest("VELMOR_RELEASE_BIN not set")
        with open(RELEASE_BIN, "rb") as f:
            image = f.read()
        self.assertNotIn(b"VELMOR_AUTOMATION_SOCKET", image)
        self.assertNotIn(b"[automation]", image)
        app = self.start(binary=RELEASE_BIN)
        self.wait_settings(app)
        time.sleep(0.5)
        self.assertFalse(os.path.exists(app.socket_path))

    def test_an_existing_path_is_left_as_it_is(self):
        for kind in ("file", "symlink", "directory", "listening socket"):
            with self.subTest(kind):
                home = tempfile.mkdtemp(prefix="velmor-app-", dir=os.environ.get("TEST_ENV_ROOT"))
                path = os.path.join(home, "automation.sock")  # where harness.App points it
                target = os.path.join(home, "target")
                with open(target, "w") as f:
                    f.write("keep me")
                if kind == "file":
                    with open(path, "w") as f:
                        f.write("keep me")
                elif kind == "symlink":
                    os.symlink(target, path)
                elif kind == "directory":
                    os.mkdir(path)
                else:
                    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    listener.bind(path)
                    listener.listen(1)
                    self.addCleanup(listener.close)
                app = self.start(home=home)
                self.wait_settings(app)
                wait_until(lambda: "[automation] not listening: %s exists" % path in app.stderr(),
                           what="the refusal line")
                app.stop()
                if kind == "file":
                    with open(path) as f:
                        self.assertEqual(f.read(), "keep me")
                elif kind == "symlink":
                    self.assertEqual(os.readlink(path), target)
                elif kind == "directory":
                    self.assertTrue(os.path.isdir(path))
                else:  # still the other listener's socket
                    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    c.connect(path)
                    listener.accept()[0].close()
                    c.close()
                with open(target) as f:
                    self.assertEqual(f.read(), "keep me")

    def test_the_socket_goes_at_sigterm_but_not_what_took_its_place(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        self.assertTrue(os.path.exists(app.socket_path))
        app.stop()  # SIGTERM to the process group
        self.assertEqual(app.proc.returncode, -15)  # it still ends by the signal
        self.assertFalse(os.path.exists(app.socket_path))

        app = self.start().connect()
        app.wait_page_ready("settings")
        os.unlink(app.socket_path)
        with open(app.socket_path, "w") as f:
            f.write("someone else's")
        app.stop()
        with open(app.socket_path) as f:
            self.assertEqual(f.read(), "someone else's")

    def test_a_killed_runs_stale_socket_is_taken_again(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        os.killpg(app.proc.pid, 9)  # nothing of the run gets to remove the socket
        app.wait_exit()
        self.assertTrue(os.path.exists(app.socket_path))
        again = self.start(home=app.dir).connect()
        again.wait_page_ready("settings")
        self.assertNotIn("[automation] not listening", again.stderr())

    def test_a_restart_listens_again(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        pid = app.proc.pid
        app.restart("the restarted instance's socket")
        self.assertEqual(app.proc.pid, pid)
        self.assertIsNone(app.proc.poll())
        self.assertNotIn("[automation] not listening", app.stderr())

    def test_loaded_answers_once_both_pages_are_loaded_and_the_window_shown(self):
        started = time.monotonic()
        app = self.start().connect(timeout=60)
        at = app.request({"op": "loaded", "shown": "settings"}, timeout=60)["at"]
        answered = time.monotonic()
        self.assertLess(started, at)
        self.assertLessEqual(at, answered)
        self.assertTrue(app.windows()["settings"]["visible"])
        for label in ("settings", "hud"):
            self.assertTrue(app.eval(label, "return document.readyState === 'complete' && "
                                     "performance.getEntriesByType('navigation')[0].loadEventEnd > 0"))
        # A window that is never shown keeps the answer back.
        with self.assertRaises(OSError):
            app.request({"op": "loaded", "shown": "hud"}, timeout=1)


if __name__ == "__main__":
    unittest.main()
