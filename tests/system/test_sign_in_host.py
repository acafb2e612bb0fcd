"""The host's half of sign-in in the real binary: the loopback receiver hands the tokens to the
settings page and answers the fixed page, while a browser's stray connections get a short 404; the token store file "auth.json" holds only a sealed
envelope, with its key in a private key file when no keyring runs, or in a real gnome-keyring
started unlocked on the test session bus."""
import os
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from harness import AppTestCase, wait_until

ACCESS = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjE5OTk5OTk5OTl9.c2ln"
REFRESH = "refresh-3b8f0c1d"
EMAIL = "rider@example.com"
SEALED_MAGIC = b"\0KVSEAL1"
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"

SAVE_TOKENS = """
const ipc = window.__HOST_IPC__;
const rid = await ipc.invoke('plugin:store|load', { path: 'auth.json' });
await ipc.invoke('plugin:store|set', { rid, key: 'accessToken', value: %r });
await ipc.invoke('plugin:store|set', { rid, key: 'refreshToken', value: %r });
await ipc.invoke('plugin:store|set', { rid, key: 'email', value: %r });
await ipc.invoke('plugin:store|save', { rid });
return true;
""" % (ACCESS, REFRESH, EMAIL)

READ_TOKENS = """
const ipc = window.__HOST_IPC__;
const rid = await ipc.invoke('plugin:store|load', { path: 'auth.json' });
return await ipc.invoke('plugin:store|entries', { rid });
"""


def read_to_end(sock):
    answer = b""
    while chunk := sock.recv(4096):
        answer += chunk
    return answer


def files_under(root):
    for d, _, names in os.walk(root):
        for n in names:
            yield os.path.join(d, n)


class SignInHostTest(AppTestCase):
    def test_loopback_receiver_hands_the_tokens_to_the_settings_page(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.listen("settings", "oauth-tokens")
        r = app.invoke("settings", "start_oauth_loopback")
        self.assertTrue(r["ok"], r)
        port = r["value"]
        self.assertIsInstance(port, int)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /callback?accessToken=a.b.c&refreshToken=r%3D&email=e%40x HTTP/1.1\r\n"
                      b"Host: 127.0.0.1\r\n\r\n")
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        self.assertEqual(len(answer), 449)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertIn(b"<h2>Signed in</h2>", answer)
        got = wait_until(lambda: app.received("settings", "oauth-tokens"), what="oauth-tokens")
        self.assertEqual([p for _, p in got],
                         [{"accessToken": "a.b.c", "email": "e@x", "refreshToken": "r="}])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=10).close()
        self.assertNotIn("a.b.c", app.stderr())

    def test_stray_connections_leave_the_receiver_to_the_callback(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.listen("settings", "oauth-tokens")
        port = app.invoke("settings", "start_oauth_loopback")["value"]
        # A browser's spare connection, opened first and never used.
        idle = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(idle.close)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(read_to_end(s), NOT_FOUND)
        self.assertEqual(app.received("settings", "oauth-tokens"), [])
        # The callback, in two writes.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /?accessToken=a.b.c&refr")
            time.sleep(0.2)
            s.sendall(b"eshToken=r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = read_to_end(s)
        self.assertEqual((len(answer), answer[:17]), (449, b"HTTP/1.1 200 OK\r\n"))
        got = wait_until(lambda: app.received("settings", "oauth-tokens"), what="oauth-tokens")
        self.assertEqual([p for _, p in got],
                         [{"accessToken": "a.b.c", "email": "", "refreshToken": "r"}])
        self.assertEqual(idle.recv(1), b"")  # closed with the receiver, unanswered
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=10).close()

    def round_trip(self):
        """Saves a token set from the settings page, checks the file, restarts and reads it back.
        Returns the data folder's parent and what each launch wrote to standard error."""
        app = self.start().connect()
        app.wait_page_ready("settings")
        self.assertTrue(app.eval("settings", SAVE_TOKENS))
        data_home = app.env["XDG_DATA_HOME"]
        with open(os.path.join(data_home, "app.velmor.desktop", "auth.json"), "rb") as f:
            self.assertTrue(f.read().startswith(SEALED_MAGIC))
        for path in files_under(data_home):
            with open(path, "rb") as f:
                content = f.read()
            for token in (ACCESS, REFRESH, EMAIL):
                self.assertNotIn(token.encode(), content, path)
        home = app.dir
        app.stop()
        first_stderr = app.stderr()  # the next launch writes the same log anew
        self.apps.remove(app)
        again = self.start(home=home).connect()
        again.wait_page_ready("settings")
        self.assertEqual(again.eval("settings", READ_TOKENS),
                         [["accessToken", ACCESS], ["email", EMAIL], ["refreshToken", REFRESH]])
        return data_home, [first_stderr, again.stderr()]

    def test_without_a_keyring_the_key_goes_to_a_private_file(self):
        data_home, stderrs = self.round_trip()
        key_file = os.path.join(data_home, "app.velmor.desktop.keys", "store.key")
        self.assertEqual(stat.S_IMODE(os.stat(key_file).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(key_file)).st_mode), 0o700)
        for text in stderrs:
            lines = [l for l in text.splitlines() if l.startswith("[store]")]
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("the keyring was not found", lines[0])

    def test_a_running_keyring_keeps_the_key(self):
        root = tempfile.mkdtemp(prefix="keyring-", dir=os.environ.get("TEST_ENV_ROOT"))
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(root, "data"),
                   XDG_RUNTIME_DIR=os.path.join(root, "run"), HOME=os.path.join(root, "home"))
        for d in ("data", "run", "home"):
            os.makedirs(os.path.join(root, d), mode=0o700)
        # A password on standard input unlocks (and first creates) the default collection.
        keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.addCleanup(lambda: (keyring.terminate(), keyring.wait(10)))
        keyring.stdin.write(b"test-password")
        keyring.stdin.close()
        wait_until(lambda: "true" in subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
            capture_output=True, text=True).stdout, what="the keyring on the bus")
        data_home, stderrs = self.round_trip()
        self.assertFalse(os.path.exists(os.path.join(data_home, "app.velmor.desktop.keys")))
        for text in stderrs:
            self.assertNotIn("[store]", text)


if __name__ == "__main__":
    unittest.main()
