"""A run ends whole, however it ends. With a ride on screen (HUD shown, the sleep-prevention child
held), a restart (the update flow's "plugin:process|restart") kills the old run's sleep child,
removes its tray icon folder and ends and reaps the web engine's processes before the exec: the new
run finds no child of the old one, alive or a zombie, and holds one sleep child of its own once
asked. SIGTERM and SIGINT end the run as the tray's quit does, then end the process by the
signal."""
import os
import signal
import unittest

from harness import AppTestCase, sleep_helpers, wait_until


def proc_stat(pid):
    """(state, parent, process group, start time) of `pid`, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], int(fields[1]), int(fields[2]), int(fields[19])


def all_pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def children(pid):
    """{child pid: (state, start time)} of `pid`."""
    out = {}
    for p in all_pids():
        s = proc_stat(p)
        if s and s[1] == pid:
            out[p] = (s[0], s[3])
    return out


def live_in_group(pgid):
    """Processes of group `pgid` that have not ended (zombies of other parents do not count)."""
    return [p for p in all_pids() if (s := proc_stat(p)) and s[2] == pgid and s[0] not in "ZX"]


class RunEndTest(AppTestCase):
    def start_ride(self):
        """The app with a ride on screen; (app, the sleep-prevention child's pid)."""
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.wait_page_ready("hud")
        app.invoke("settings", "show_hud")
        app.invoke("settings", "prevent_sleep")
        child = wait_until(lambda: sleep_helpers(app.proc.pid) and sleep_helpers(app.proc.pid)[0],
                           what="the sleep-prevention child")
        self.addCleanup(self.kill_group, child)
        return app, child

    @staticmethod
    def kill_group(pgid):
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    @staticmethod
    def tray_folders(app):
        runtime = app.env["XDG_RUNTIME_DIR"]
        return sorted(n for n in os.listdir(runtime) if n.startswith("tray-"))

    def test_a_restart_during_a_ride_leaves_nothing_of_the_old_run(self):
        app, child = self.start_ride()
        pid = app.proc.pid
        old_children = children(pid)
        old_folders = self.tray_folders(app)
        self.assertEqual(len(old_folders), 1)
        self.assertIn(child, old_children)
        self.assertGreaterEqual(len(old_children), 3, "the sleep child and the web engine's")

        app.restart("the restarted run")
        self.assertEqual(app.proc.pid, pid)
        app.wait_page_ready("settings")

        # Ended before the exec, so nothing of the old run remains once the new one is up.
        self.assertEqual(live_in_group(child), [], "the old run's sleep child")
        now = children(pid)
        self.assertEqual({p: s for p, s in now.items() if s[0] in "ZX"}, {}, "zombies")
        self.assertEqual({p for p, s in now.items() if old_children.get(p, (0, None))[1] == s[1]},
                         set(), "children of the old run")
        folders = self.tray_folders(app)
        self.assertEqual(len(folders), 1)
        self.assertNotIn(old_folders[0], folders)

        # The new run holds its own child once asked, and only that one runs.
        self.assertEqual(app.invoke("settings", "prevent_sleep"), {"ok": True, "value": None})
        new_child = wait_until(lambda: sleep_helpers(pid) and sleep_helpers(pid)[0],
                               what="the new run's sleep child")
        self.addCleanup(self.kill_group, new_child)
        self.assertNotEqual(new_child, child)
        self.assertTrue(live_in_group(new_child))
        app.invoke("settings", "allow_sleep")
        wait_until(lambda: not live_in_group(new_child), what="the new child killed")

    def test_sigterm_and_sigint_end_the_run_as_quit_does(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                app, child = self.start_ride()
                self.assertEqual(len(self.tray_folders(app)), 1)
                os.kill(app.proc.pid, sig)
                self.assertEqual(app.wait_exit(15), -sig)  # still ended by the signal
                wait_until(lambda: not live_in_group(child), timeout=5, what="the sleep child ended")
                self.assertEqual(self.tray_folders(app), [])
                self.assertFalse(os.path.exists(app.socket_path))


if __name__ == "__main__":
    unittest.main()
