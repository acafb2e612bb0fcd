"""The variables the host adds to its environment for the page engine reach the engine's processes
and nothing the host starts for the rider: the browser that opens a link and the program after a
restart get the rider's environment, a value the rider set for one of those variables included."""
import os
import tempfile
import unittest

import road
from harness import AppTestCase, wait_until

# Added by the host for the engine: the rider set neither.
ADDED = {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR": "1", "JSC_numberOfGCMarkers": "1",
         "GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=1048576"}
# One the host would add too, set by the rider first: their value stays, everywhere.
RIDERS = {"WEBKIT_SKIA_GPU_PAINTING_THREADS": "2"}


def environ_of(pid):
    """{name: value} that process `pid` was started (or last exec'd) with."""
    with open("/proc/%d/environ" % pid, "rb") as f:
        entries = f.read().decode("utf-8", "replace").split("\0")
    return dict(e.split("=", 1) for e in entries if "=" in e)


def web_processes(pid):
    """Pids of the engine's web processes among the children of `pid`."""
    out = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % p) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % p, "rb") as f:
                program = os.path.basename(f.read().split(b"\0")[0].decode())
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid and program == "WebKitWebProcess":
            out.append(int(p))
    return out


class EnvironmentTest(AppTestCase):
    def assert_riders(self, env, who):
        names = {**ADDED, **RIDERS}
        self.assertEqual({n: env.get(n) for n in names}, {**dict.fromkeys(ADDED), **RIDERS}, who)

    def assert_engines(self, pid, who):
        webs = wait_until(lambda: web_processes(pid), what="the web processes")
        names = {**ADDED, **RIDERS}
        for web in webs:
            env = environ_of(web)
            self.assertEqual({n: env.get(n) for n in names}, names, f"{who}: web process {web}")

    def test_the_browser_and_a_restart_get_the_riders_environment(self):
        home = tempfile.mkdtemp(prefix="velmor-app-", dir=os.environ.get("TEST_ENV_ROOT"))
        desktop = road.Desktop(home)  # before the start: the desktop's entries are read then
        app = self.start(home=home, extra_env=RIDERS)
        app.connect().wait_page_ready("settings")
        pid = app.proc.pid
        self.assert_engines(pid, "first run")

        self.assertEqual(app.invoke("settings", "plugin:shell|open", {"path": "https://example.com/a"}),
                         {"ok": True, "value": None})
        desktop.wait_opened()
        self.assert_riders(desktop.environment(), "the browser")

        app.restart()
        self.assertEqual(app.proc.pid, pid)
        # What the new image was started with (/proc keeps the environment an exec was given).
        self.assert_riders(environ_of(pid), "the restarted program")
        # The restarted program adds them for its own engine again.
        self.assert_engines(pid, "after the restart")


if __name__ == "__main__":
    unittest.main()
