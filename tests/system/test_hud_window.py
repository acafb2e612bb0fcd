"""The HUD window of the real binary under a window manager and a compositor: hidden at start,
laid over the primary monitor below a top dock by show_hud, click-through (a click lands on the
window beneath), never focused, hidden again by hide_hud; and the poll timer that the ride
controller drives, ticking at the asked period (sleep prevention: test_sleep_prevention)."""
import itertools
import os
import subprocess
import sys
import time
import unittest

from harness import (AppTestCase, is_viewable, pixel, run, screen_size, screenshot, wait_until,
                     window_geometry)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from sni_watcher import python_with_gi  # noqa: E402

DOCK = 48

# Helper windows drawn with GTK from a Python that has PyGObject: a dock along the top edge that
# reserves DOCK px through _NET_WM_STRUT(_PARTIAL), and a plain window that prints "click X Y" on
# every button press. Each prints "ready XID" once mapped.
HELPER = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gtk, Gdk, GLib
kind, x, y, w, h = sys.argv[1], *map(int, sys.argv[2:6])
win = Gtk.Window(title="helper-" + kind)
win.set_default_size(w, h)
win.move(x, y)
if kind == "dock":
    win.set_type_hint(Gdk.WindowTypeHint.DOCK)
    win.set_decorated(False)
else:
    win.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
    def press(_w, ev):
        print("click %d %d" % (ev.x_root, ev.y_root), flush=True)
        return True
    win.connect("button-press-event", press)
    css = Gtk.CssProvider()
    css.load_from_data(b"window { background: #e6801a; }")
    win.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
def mapped(*_):
    print("ready %d" % win.get_window().get_xid(), flush=True)
win.connect("map-event", mapped)
win.show_all()
Gtk.main()
"""


class Helper:
    def __init__(self, kind, x, y, w, h):
        py = python_with_gi()
        if not py:
            raise unittest.SkipTest("no Python with PyGObject")
        self.proc = subprocess.Popen([py, "-c", HELPER, kind, str(x), str(y), str(w), str(h)],
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "ready", line
        self.xid = int(line[1])

    def read_click(self, timeout=5.0):
        import select
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().split()[1:] if r else None

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def net_workarea():
    out = run("xprop", "-root", "_NET_WORKAREA").stdout
    return [int(v) for v in out.split("=")[1].split(",")[:4]]


def active_window():
    return run("xdotool", "getactivewindow", check=False).stdout.strip()


class HudWindowTest(AppTestCase):
    def helper(self, *args):
        h = Helper(*args)
        self.addCleanup(h.close)
        return h

    def start_app(self, **kw):
        app = self.start(**kw).connect()
        app.wait_page_ready("settings")
        app.wait_page_ready("hud")
        return app

    def hud_xid(self, app):
        return wait_until(lambda: app.windows()["hud"]["xid"], what="HUD window realised")

    def test_hud_lies_below_a_top_dock_and_lets_clicks_through(self):
        sw, sh = screen_size()
        dock = self.helper("dock", 0, 0, sw, DOCK)
        # The strut tells the window manager to keep the top DOCK px free.
        run("xprop", "-id", str(dock.xid), "-f", "_NET_WM_STRUT", "32c", "-set", "_NET_WM_STRUT",
            "0, 0, %d, 0" % DOCK)
        run("xprop", "-id", str(dock.xid), "-f", "_NET_WM_STRUT_PARTIAL", "32c", "-set",
            "_NET_WM_STRUT_PARTIAL", "0, 0, %d, 0, 0, 0, 0, 0, 0, %d, 0, 0" % (DOCK, sw - 1))
        wait_until(lambda: net_workarea()[1] == DOCK, what="work area below the dock")
        target = self.helper("target", 200, 250, 400, 300)

        app = self.start_app()
        self.assertFalse(app.windows()["hud"]["visible"])
        settings = app.windows()["settings"]["xid"]
        wait_until(lambda: active_window() == str(settings), what="settings focused")

        self.assertEqual(app.invoke("settings", "show_hud"), {"ok": True, "value": None})
        xid = self.hud_xid(app)
        wait_until(lambda: is_viewable(xid), what="HUD shown")
        wait_until(lambda: window_geometry(xid) == (0, DOCK, sw, sh - DOCK),
                   what="HUD over the work area")
        info = run("xwininfo", "-id", str(xid)).stdout
        self.assertIn("Override Redirect State: yes", info)
        self.assertIn("Depth: 32", info)
        clients = run("xprop", "-root", "_NET_CLIENT_LIST").stdout
        self.assertNotIn(hex(xid), clients)  # unmanaged: no taskbar entry
        self.assertEqual(active_window(), str(settings))  # never takes the focus

        # A click on the HUD, over the target window, reaches the target.
        tx, ty = 400, 400
        run("xdotool", "mousemove", str(tx), str(ty), "click", "1")
        self.assertEqual(target.read_click(), [str(tx), str(ty)])

        # Shown again: same place, still click-through.
        app.invoke("settings", "show_hud")
        time.sleep(0.3)
        self.assertEqual(window_geometry(xid), (0, DOCK, sw, sh - DOCK))
        run("xdotool", "mousemove", "300", "350", "click", "1")
        self.assertEqual(target.read_click(), ["300", "350"])

        time.sleep(0.5)
        shot = screenshot("hud-over-window.png")
        # With the compositor the HUD's empty parts are see-through: the target shows under it.
        rgb = [int(v) for v in pixel(shot, 400, 450).split("(")[1].rstrip(")").split(",")[:3]]
        for got, want in zip(rgb, (0xE6, 0x80, 0x1A)):
            self.assertLessEqual(abs(got - want), 8, rgb)

        self.assertEqual(app.invoke("settings", "hide_hud"), {"ok": True, "value": None})
        wait_until(lambda: not is_viewable(xid), what="HUD hidden")
        self.assertEqual(app.invoke("settings", "hide_hud"), {"ok": True, "value": None})
        self.assertFalse(app.windows()["hud"]["visible"])


def listen_ticks(app):
    app.listen("settings", "poll-tick")
    app.eval("settings", "window.__HOST_IPC__.ready(); return true")  # let queued events flow


def received_ticks(app):
    return app.received("settings", "poll-tick")


class PollTickTest(AppTestCase):
    def test_ticks_at_once_then_at_the_asked_period_also_while_hidden(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        listen_ticks(app)
        self.assertEqual(app.invoke("settings", "start_poll_timer", {"intervalMs": 200}),
                         {"ok": True, "value": None})
        wait_until(lambda: len(received_ticks(app)) >= 6,
                   what="six ticks")
        # Hidden settings window: ticks still arrive.
        run("wmctrl", "-i", "-c", hex(app.windows()["settings"]["xid"]))
        wait_until(lambda: not app.windows()["settings"]["visible"], what="settings hidden")
        n = len(received_ticks(app))
        wait_until(lambda: len(received_ticks(app)) >= n + 3,
                   what="ticks while hidden")
        self.assertEqual(app.invoke("settings", "stop_poll_timer"), {"ok": True, "value": None})
        time.sleep(0.1)
        ticks = received_ticks(app)
        self.assertTrue(all(p is None for _t, p in ticks))
        gaps = [b[0] - a[0] for a, b in zip(ticks, ticks[1:])]
        # Each tick comes a period after the last one. The times are taken in the page, so a late
        # delivery on a loaded machine lengthens one gap and shortens the ones after it (seen: 430
        # then 47; 672 then 0). A delivery is never early, so ticks j - i apart span at least
        # j - i periods less the longest delay of tick i: a second timer or a tick fired early
        # falls below that within a few ticks, however late a delivery was.
        late = 600
        for i, j in itertools.combinations(range(len(ticks)), 2):
            self.assertGreaterEqual(ticks[j][0] - ticks[i][0], (j - i) * 200 - late, (i, j, gaps))
        mean = sum(gaps) / len(gaps)
        self.assertLess(abs(mean - 200), 40, gaps)
        time.sleep(0.5)
        self.assertEqual(len(received_ticks(app)), len(ticks))

    def test_restart_ticks_at_once_and_bad_periods_are_refused(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        listen_ticks(app)
        app.invoke("settings", "start_poll_timer", {"intervalMs": 60000})
        wait_until(lambda: len(received_ticks(app)) == 1, what="tick")
        app.invoke("settings", "start_poll_timer", {"intervalMs": 60000})
        wait_until(lambda: len(received_ticks(app)) == 2,
                   what="immediate tick of the restart")
        for bad in ("1000", -1, 1.5, None):  # refused: the running timer stays as it was
            r = app.invoke("settings", "start_poll_timer", {"intervalMs": bad})
            self.assertFalse(r["ok"], bad)
        r = app.invoke("settings", "start_poll_timer", {"intervalMs": 0})
        self.assertEqual(r, {"ok": True, "value": None})
        time.sleep(0.3)
        self.assertEqual(len(received_ticks(app)), 2)
        self.assertIsNone(app.proc.poll())


if __name__ == "__main__":
    unittest.main()
