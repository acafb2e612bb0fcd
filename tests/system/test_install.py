"""`make install` / `make uninstall` (scripts/install, which the Makefile runs): the files per user
and staged, a desktop entry that desktop-file-validate accepts and whose Exec names the installed
binary whatever the prefix holds, the velmor:// handler registered, and, with the app installed
into a temporary home, a link opened with `gio open` reaching the running instance's settings
page."""
import filecmp
import os
import subprocess
import tempfile
import unittest

from harness import BIN, SRC, AppTestCase, run, wait_until  # noqa: E402

APP_ID = "app.velmor.desktop"
ENTRY = f"share/applications/{APP_ID}.desktop"
ICONS = [f"share/icons/hicolor/{s}/apps/{APP_ID}.{ext}"
         for s, ext in (("32x32", "png"), ("48x48", "png"), ("128x128", "png"), ("256x256", "png"),
                        ("scalable", "svg"))]
INSTALL = os.path.join(SRC, "scripts", "install")

RECORD = """
window.__links = [];
window.__handleDeepLink = (url) => { window.__links.push(url); };
return true;
"""


def user_env(home):
    """A user whose home and XDG folders all lie in `home`."""
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                "XDG_CONFIG_HOME": os.path.join(home, ".config")})
    for key in ("PREFIX", "DESTDIR"):
        env.pop(key, None)
    return env


# Stands in for the binary where only the hand-over matters: writes its path and arguments.
PROBE = '#!/bin/sh\nprintf "%s\\n" "$0" "$@" > "$PROBE_OUT"\n'


def installer(env, *args, check=True, **settings):
    settings.setdefault("BINARY", BIN)
    r = subprocess.run([INSTALL, *args], env={**env, **settings}, capture_output=True, text=True,
                       timeout=60)
    if check and r.returncode != 0:
        raise AssertionError(f"install failed: {r.stderr}")
    return r


class InstallTest(AppTestCase):
    def tree(self):
        d = tempfile.mkdtemp(prefix="velmor-install-", dir=os.environ.get("TEST_ENV_ROOT"))
        self.addCleanup(subprocess.run, ["rm", "-rf", d])
        return d

    def assert_valid_entry(self, path):
        r = run("desktop-file-validate", path, check=False)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(path) as f:
            lines = f.read().splitlines()
        for line in ("MimeType=x-scheme-handler/velmor;", f"Icon={APP_ID}", "Type=Application"):
            self.assertIn(line, lines)
        return lines

    def test_per_user_install_registers_the_link_handler_and_uninstall_removes_it(self):
        home = os.path.join(self.tree(), "home")
        env = user_env(home)
        installer(env)  # no PREFIX: ~/.local
        prefix = os.path.join(home, ".local")
        binary = os.path.join(prefix, "bin", "velmor")
        self.assertTrue(filecmp.cmp(binary, BIN, shallow=False))
        self.assertTrue(os.access(binary, os.X_OK))
        for rel in [ENTRY] + ICONS:
            self.assertTrue(os.path.isfile(os.path.join(prefix, rel)), rel)
        self.assertIn(f"Exec={binary} %u", self.assert_valid_entry(os.path.join(prefix, ENTRY)))
        query = ["xdg-mime", "query", "default", "x-scheme-handler/velmor"]
        self.assertEqual(run(*query, env=env).stdout.strip(), f"{APP_ID}.desktop")
        cache = os.path.join(prefix, "share", "applications", "mimeinfo.cache")
        with open(cache) as f:
            self.assertIn(f"x-scheme-handler/velmor={APP_ID}.desktop;", f.read())
        installer(env)  # again, over the installed files
        installer(env, "--uninstall")
        for rel in ["bin/velmor", ENTRY] + ICONS:
            self.assertFalse(os.path.exists(os.path.join(prefix, rel)), rel)
        with open(cache) as f:
            self.assertNotIn("velmor", f.read())

    def test_a_prefix_with_reserved_characters_still_launches_the_binary(self):
        tree = self.tree()
        env = user_env(os.path.join(tree, "home"))
        probe = os.path.join(tree, "probe")
        with open(probe, "w") as f:
            f.write(PROBE)
        os.chmod(probe, 0o755)
        prefix = os.path.join(tree, "my apps", "it's $HOME \"q\" a\\b `x` ~;&")
        installer(env, PREFIX=prefix, BINARY=probe)
        entry = os.path.join(prefix, ENTRY)
        self.assert_valid_entry(entry)
        out = os.path.join(tree, "argv")
        link = "velmor://auth/callback?accessToken=a&email=b%40c"
        r = subprocess.run(["gio", "launch", entry, link], env={**env, "PROBE_OUT": out},
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: os.path.exists(out) and open(out).read().endswith("\n"), what="probe")
        with open(out) as f:
            self.assertEqual(f.read().splitlines(), [os.path.join(prefix, "bin", "velmor"), link])

    def test_staged_install_names_the_prefix_and_leaves_the_desktop_alone(self):
        tree = self.tree()
        env = user_env(os.path.join(tree, "home"))
        stage = os.path.join(tree, "stage")
        installer(env, DESTDIR=stage, PREFIX="/usr")
        self.assertTrue(filecmp.cmp(os.path.join(stage, "usr", "bin", "velmor"), BIN, shallow=False))
        self.assertIn("Exec=/usr/bin/velmor %u", self.assert_valid_entry(os.path.join(stage, "usr", ENTRY)))
        for rel in ICONS:
            self.assertTrue(os.path.isfile(os.path.join(stage, "usr", rel)), rel)
        self.assertFalse(os.path.exists(os.path.join(stage, "usr/share/applications/mimeinfo.cache")))
        self.assertFalse(os.path.exists(os.path.join(tree, "home", ".config", "mimeapps.list")))
        installer(env, "--uninstall", DESTDIR=stage, PREFIX="/usr")
        self.assertFalse(os.path.exists(os.path.join(stage, "usr", ENTRY)))
        for prefix, why in (("relative/prefix", "PREFIX must be an absolute path"),
                            (os.path.join(tree, "50%"), "PREFIX may not hold")):
            r = installer(env, check=False, PREFIX=prefix)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(why, r.stderr)
            self.assertFalse(os.path.exists(os.path.join(prefix, "bin")))

    def test_gio_open_hands_the_link_to_the_running_instance(self):
        d = self.tree()
        home = os.path.join(d, "home")
        env = user_env(home)
        installer(env)
        binary = os.path.join(home, ".local", "bin", "velmor")
        app = self.start(home=d, binary=binary,
                         extra_env={k: env[k] for k in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME")})
        app.connect().wait_page_ready("settings")
        # The page defines its own handler once its sign-in code is hooked up; replacing it
        # before then would leave the page's one in place.
        wait_until(lambda: app.eval("settings", "return typeof window.__handleDeepLink === 'function'"),
                   what="the page's deep-link handler")
        app.eval("settings", RECORD)
        link = "velmor://auth/callback?accessToken=a.b.c&refreshToken=r%2B1&email=rider%40velmor.test"
        r = subprocess.run(["gio", "open", link], env=app.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(wait_until(lambda: app.eval("settings", "return window.__links"), what="link"),
                         [link])


if __name__ == "__main__":
    unittest.main()
