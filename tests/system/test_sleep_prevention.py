"""Sleep prevention on the real binary, against stand-ins of the desktop's services on the test
bus (tests/fakes/desktop_services.py) and the test desktop's own X server. A ride's helper (one,
however often prevent_sleep comes) holds GNOME's session manager and org.freedesktop.ScreenSaver
where they are, the desktop portal's Inhibit where neither is, and logind's lock, and gives each
back when the ride ends and when the app is killed; the X screen saver stays off through a ride
and comes after it; what cannot be held is said once per ride, as is a helper that ends during
one. (The tray's "Quit Velmor" during a ride: test_tray.)"""
import ctypes
import os
import re
import signal
import sys
import time
import unittest

from harness import AppTestCase, run, sleep_helpers, wait_until

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
sys.path.insert(0, FAKES)
from desktop_services import DesktopServices  # noqa: E402

REASON = "Ride in progress"
EXPECTED_ARGS = {
    "session-manager": ["app.velmor.desktop", 0, REASON, 8],  # 8: idle
    "screensaver": ["Velmor", REASON],
    "portal": ["", 8, {"reason": REASON}],
    "logind": ["idle:sleep", "Velmor", REASON, "block"],
}


def live_in_group(pgid):
    """Processes of group `pgid` that have not ended (zombies of other parents do not count)."""
    out = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] not in "ZX":
            out.append(int(p))
    return out


class XScreenSaver:
    """The X server's screen saver as a client of the test display sees it."""

    class Info(ctypes.Structure):
        _fields_ = [("window", ctypes.c_ulong), ("state", ctypes.c_int), ("kind", ctypes.c_int),
                    ("til_or_since", ctypes.c_ulong), ("idle", ctypes.c_ulong),
                    ("event_mask", ctypes.c_ulong)]

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xss = ctypes.CDLL("libXss.so.1")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        for f in ("XDefaultRootWindow", "XResetScreenSaver", "XCloseDisplay"):
            getattr(self.x11, f).argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xss.XScreenSaverQueryInfo.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                                   ctypes.POINTER(self.Info)]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise AssertionError("cannot open the X display")

    def on(self):
        info = self.Info()
        self.xss.XScreenSaverQueryInfo(self.display, self.x11.XDefaultRootWindow(self.display),
                                       ctypes.byref(info))
        return info.state == 1  # ScreenSaverOn

    def reset(self):
        """What the rider's input does: the saver off, its timeout counted from now."""
        self.x11.XResetScreenSaver(self.display)
        self.x11.XSync(self.display, 0)

    def close(self):
        self.x11.XCloseDisplay(self.display)


class SleepPreventionTest(AppTestCase):
    def services(self, *names):
        s = DesktopServices(*names)
        self.addCleanup(s.close)
        return s

    def start_app(self, **kw):
        app = self.start(**kw).connect()
        app.wait_page_ready("settings")
        return app

    @staticmethod
    def said(app):
        return [line for line in app.stderr().splitlines() if line.startswith("[prevent_sleep]")]

    def wait_holds(self, services, names, after=()):
        """The holds of `names`, one each, taken since the holds `after`."""
        def taken():
            new = [h for h in services.holds() if h["id"] not in {a["id"] for a in after}]
            return sorted(h["service"] for h in new) == sorted(names) and new
        return services.wait_for(taken, what="holds of %s" % ", ".join(names))

    def assert_given_back(self, services, holds):
        services.wait_for(lambda: all(services.released(h["id"]) for h in holds),
                          what="every hold given back")
        # The services see the helper's connection go; logind, its descriptor close.
        self.assertEqual({h["service"]: services.released(h["id"]) for h in holds},
                         {h["service"]: "fd-closed" if h["service"] == "logind" else "caller-gone"
                          for h in holds})

    def test_a_ride_holds_each_service_and_gives_each_back_at_its_end_and_when_killed(self):
        names = ("session-manager", "screensaver", "logind")
        services = self.services(*names)
        app = self.start_app()
        for _ in range(2):
            self.assertEqual(app.invoke("settings", "prevent_sleep"), {"ok": True, "value": None})
        helpers = sleep_helpers(app.proc.pid)
        self.assertEqual(len(helpers), 1, "one helper for two starts")
        helper = helpers[0]
        self.assertEqual(os.getpgid(helper), helper, "in a process group of its own")
        holds = self.wait_holds(services, names)
        self.assertEqual({h["service"]: h["args"] for h in holds},
                         {n: EXPECTED_ARGS[n] for n in names})
        self.assertEqual({h["pid"] for h in holds}, {helper}, "held by the helper")

        self.assertEqual(app.invoke("settings", "allow_sleep"), {"ok": True, "value": None})
        self.assert_given_back(services, holds)
        wait_until(lambda: not os.path.exists("/proc/%d" % helper), what="the helper reaped")

        # A second ride, and the app killed in it: the helper sees its pipe hang up and ends,
        # and everything it held goes with it.
        app.invoke("settings", "prevent_sleep")
        second = self.wait_holds(services, names, after=holds)
        helper = sleep_helpers(app.proc.pid)[0]
        os.kill(app.proc.pid, signal.SIGKILL)
        app.wait_exit(15)
        self.assert_given_back(services, second)
        wait_until(lambda: not live_in_group(helper), what="the helper ended")
        self.assertEqual(self.said(app), [], "everything was held")

    def test_where_neither_session_service_is_the_portal_holds_the_idle(self):
        services = self.services("portal", "logind")
        app = self.start_app()
        app.invoke("settings", "prevent_sleep")
        holds = self.wait_holds(services, ("portal", "logind"))
        portal = next(h for h in holds if h["service"] == "portal")
        self.assertEqual(portal["args"], EXPECTED_ARGS["portal"])
        app.invoke("settings", "allow_sleep")
        self.assert_given_back(services, holds)
        self.assertEqual(self.said(app), [])

    def test_what_cannot_be_held_is_said_once_per_ride(self):
        # The test bus has no session service and no logind; then no system bus at all.
        cases = [
            ({}, r"logind did not take the lock \(.+\): suspend is not held off"),
            ({"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(
                os.environ.get("TEST_ENV_ROOT", "/nonexistent"), "no-system-bus")},
             r"no system bus \(.+\): suspend is not held off"),
        ]
        idle = (r"no idle inhibitor on the session bus \(neither org\.gnome\.SessionManager nor "
                r"org\.freedesktop\.ScreenSaver, and the desktop portal's Inhibit: .+\): the "
                r"desktop may blank or lock the screen")
        ended = (r"the sleep-prevention helper ended during the ride \(ended by signal 9 "
                 r"\(Killed\)\): the screen may blank and the machine may sleep")
        for env, suspend in cases:
            with self.subTest(env=env):
                app = self.start_app(extra_env=env)
                for ride in (1, 2):
                    app.invoke("settings", "prevent_sleep")
                    wait_until(lambda: len(self.said(app)) == 2 * ride,
                               what="ride %d's lines" % ride)
                    helper = sleep_helpers(app.proc.pid)[0]
                    if ride == 2:  # the helper ends during the ride
                        os.kill(helper, signal.SIGKILL)
                        wait_until(lambda: len(self.said(app)) == 5, what="the helper's end said")
                    app.invoke("settings", "allow_sleep")
                    wait_until(lambda: not os.path.exists("/proc/%d" % helper), what="reaped")
                lines = self.said(app)
                expected = [idle, suspend, idle, suspend, ended]
                self.assertEqual(len(lines), len(expected), lines)
                for line, pattern in zip(lines, expected):
                    self.assertRegex(line, r"^\[prevent_sleep\] " + pattern + "$")
                app.stop()

    def test_the_x_screen_saver_stays_off_through_a_ride_and_comes_after_it(self):
        services = self.services("screensaver")
        saver = XScreenSaver()
        self.addCleanup(saver.close)
        run("xset", "s", "2", "2")
        self.addCleanup(run, "xset", "s", "off")
        app = self.start_app()
        app.invoke("settings", "prevent_sleep")
        # The helper suspends the X screen saver before it turns to the session bus.
        self.wait_holds(services, ("screensaver",))
        saver.reset()
        end = time.monotonic() + 10
        while time.monotonic() < end:
            self.assertFalse(saver.on(), "the X screen saver came on during the ride")
            time.sleep(0.1)
        app.invoke("settings", "allow_sleep")
        wait_until(saver.on, timeout=30, what="the X screen saver once the ride is over")


if __name__ == "__main__":
    unittest.main()
