"""The tray of the real binary, seen through a fake StatusNotifierWatcher on the test D-Bus: the
item registers with its 16-entry menu (check marks from "hud-prefs.json") and a symbolic icon
drawn from the template, in a colour that reads on the panel of the desktop's colour scheme; its
entries reach the HUD page, bring up the settings window and quit the application, which ends the
ride's sleep-prevention child with it, and with that the inhibits it held; with no host the app
says so in one line and the item appears once a host comes."""
import hashlib
import json
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

from harness import SRC, AppTestCase, is_viewable, run, sleep_helpers, wait_until, xids_of_name

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
sys.path.insert(0, FAKES)
from desktop_services import DesktopServices  # noqa: E402
from sni_watcher import SniWatcher, python_with_gi  # noqa: E402

SETTINGS_TITLE = "Velmor \u2014 Settings"
IDENTIFIER = "app.velmor.desktop"
GROUPS = ["power", "totalTime", "intervals", "misc", "messages", "rideGraph", "gradient", "distance",
          "segment", "routeMap", "elevationProfile"]

MENU = [
    ("check", "Power", True), ("check", "Total Time", True), ("check", "Intervals", True),
    ("check", "Heart rate / Energy / Cadence", True), ("check", "Messages", True),
    ("check", "Ride Graph", True), ("separator", "", True), ("item", "Route rides", False),
    ("check", "Gradient", True), ("check", "Distance", True), ("check", "Segment", True),
    ("check", "Route Map", True), ("check", "Elevation Profile", True), ("separator", "", True),
    ("item", "Settings", True), ("item", "Quit Velmor", True),
]

# Draws an image file as a host that draws it as it is would, at 22 x 22: RGBA rows on stdout.
DRAW = r"""
import sys
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
p = GdkPixbuf.Pixbuf.new_from_file_at_size(sys.argv[1], 22, 22)
if not p.get_has_alpha():
    p = p.add_alpha(False, 0, 0, 0)
w, h, stride, data = p.get_width(), p.get_height(), p.get_rowstride(), p.get_pixels()
sys.stdout.buffer.write(b"".join(data[y * stride:y * stride + w * 4] for y in range(h)))
"""


# Draws the item's icon as a GTK panel that recolours symbolic icons does: looked up by name in
# the item's theme path, painted in the colour given (here red). RGBA rows on stdout.
RECOLOURED = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk
theme = Gtk.IconTheme.new()
theme.append_search_path(sys.argv[1])
info = theme.lookup_icon(sys.argv[2], 22, Gtk.IconLookupFlags.FORCE_SIZE)
red = Gdk.RGBA()
red.parse("#ff0000")
p, _ = info.load_symbolic(red, None, None, None)
w, h, stride, data = p.get_width(), p.get_height(), p.get_rowstride(), p.get_pixels()
sys.stdout.buffer.write(b"".join(data[y * stride:y * stride + w * 4] for y in range(h)))
"""


def pixels(script, *args):
    out = subprocess.run([python_with_gi(), "-c", script, *args], check=True,
                         capture_output=True).stdout
    return [tuple(out[i:i + 4]) for i in range(0, len(out), 4)]


def drawn(path):
    """The pixels (r, g, b, a) of image file `path` drawn at 22 x 22, row by row."""
    return pixels(DRAW, path)


TEMPLATE = os.path.join(SRC, "icons", "tray.png")  # what the program compiles in
BLACK, WHITE = (0, 0, 0), (255, 255, 255)


def contrast(a, b):
    """The contrast ratio of two sRGB colours (1 to 21)."""
    def luminance(rgb):
        lin = [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
               for c in (v / 255 for v in rgb)]
        return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]
    low, high = sorted((luminance(a), luminance(b)))
    return (high + 0.05) / (low + 0.05)


def over(pixel, panel):
    a = pixel[3] / 255
    return tuple(round(pixel[i] * a + panel[i] * (1 - a)) for i in range(3))


def icon_file(props):
    """The file a host finds for the item's icon: its symbolic icon under its theme path."""
    name = props["IconName"]
    path = os.path.join(props["IconThemePath"], name + ".svg")
    return path if name.endswith("-symbolic") and os.path.exists(path) else None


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


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class TrayTest(AppTestCase):
    def setUp(self):
        super().setUp()
        self.watcher = SniWatcher()
        self.addCleanup(self.watcher.close)

    def start_app(self, prefs=None):
        app = self.start()
        if prefs is not None:
            d = os.path.join(app.env["XDG_DATA_HOME"], IDENTIFIER)
            os.makedirs(d, mode=0o700, exist_ok=True)
            with open(os.path.join(d, "hud-prefs.json"), "w") as f:
                f.write(prefs)
        # The item registers with whichever watcher owns the name when it starts.
        app.connect()
        self.watcher.wait_registered()
        return app

    def prefs_path(self, app):
        return os.path.join(app.env["XDG_DATA_HOME"], IDENTIFIER, "hud-prefs.json")

    def listen(self, app, label, event):
        app.wait_page_ready(label)
        app.listen(label, event)

    def received(self, app, label, event):
        return [payload for _, payload in app.received(label, event)]

    def test_item_registers_with_its_menu_and_a_private_icon(self):
        prefs = '{"visibility": {"power": false, "routeMap": "off", "misc": 0, "nope": false}}\n'
        app = self.start_app(prefs)
        before = hashlib.sha256(read_bytes(self.prefs_path(app))).hexdigest()
        entries = wait_until(lambda: len(self.watcher.entries()) == 16 and self.watcher.entries(),
                             what="16 menu entries")
        self.assertEqual([(k, label, enabled) for _id, k, label, enabled, _c in entries], MENU)
        checked = {label: c for _id, k, label, _e, c in entries if k == "check"}
        self.assertEqual([l for l, c in checked.items() if not c], ["Power"])

        props = self.watcher.props()
        self.assertEqual(props["Id"], "main")
        self.assertEqual(props["Status"], "Active")
        icon_dir = props["IconThemePath"]
        runtime = app.env["XDG_RUNTIME_DIR"]
        self.assertEqual(os.path.dirname(icon_dir), runtime)
        self.assertEqual(stat.S_IMODE(os.stat(icon_dir).st_mode), 0o700)
        # A symbolic icon, for hosts that recolour it: the template's mask, drawn in the
        # template's black where the desktop tells no colour scheme (as here).
        path = icon_file(props)
        self.assertTrue(path, props)
        icon, template = drawn(path), drawn(TEMPLATE)
        self.assertEqual(len(icon), 22 * 22)
        self.assertLessEqual(max(abs(p[3] - t[3]) for p, t in zip(icon, template)), 1)
        self.assertEqual({p[:3] for p in icon if p[3]}, {BLACK})
        recoloured = pixels(RECOLOURED, props["IconThemePath"], props["IconName"])
        self.assertLessEqual(max(abs(p[3] - t[3]) for p, t in zip(recoloured, template)), 1)
        self.assertEqual({p[:3] for p in recoloured if p[3] > 128}, {(255, 0, 0)})

        # The disabled header writes nothing. A toggle reaches the file only through the HUD view,
        # which writes its whole map: the stored values laid over the defaults, plus the toggle.
        # The HUD page may still be loading here; the host holds its events until it listens.
        app.wait_page_ready("hud")
        self.watcher.click("Route rides")
        time.sleep(0.3)
        self.assertEqual(before, hashlib.sha256(read_bytes(self.prefs_path(app))).hexdigest())
        self.watcher.click("Gradient")
        stored = wait_until(lambda: (lambda v: v.get("gradient") is False and v)(
            json.loads(read_bytes(self.prefs_path(app)))["visibility"]), what="the HUD's write")
        expected = {g: True for g in GROUPS}
        expected.update({"power": False, "routeMap": "off", "misc": 0, "nope": False,
                         "gradient": False})
        self.assertEqual(stored, expected)

    def test_check_items_send_their_new_state_to_the_hud(self):
        app = self.start_app()
        self.listen(app, "hud", "hud-visibility-toggle")
        self.listen(app, "settings", "hud-visibility-toggle")
        self.watcher.click("Power")
        wait_until(lambda: len(self.received(app, "hud", "hud-visibility-toggle")) == 1,
                   what="first toggle")
        self.watcher.click("Power")
        self.watcher.click("Route Map")
        got = wait_until(lambda: (lambda r: len(r) == 3 and r)(
            self.received(app, "hud", "hud-visibility-toggle")), what="three toggles")
        self.assertEqual(got, [{"group": "power", "visible": False},
                               {"group": "power", "visible": True},
                               {"group": "routeMap", "visible": False}])
        checked = {label: c for _id, k, label, _e, c in self.watcher.entries() if k == "check"}
        self.assertTrue(checked["Power"])
        self.assertFalse(checked["Route Map"])
        # Sent to the HUD window only.
        self.assertEqual(self.received(app, "settings", "hud-visibility-toggle"), [])

    def test_settings_entry_brings_the_settings_window_forward(self):
        app = self.start_app()
        app.wait_page_ready("settings")
        xid = wait_until(lambda: (xids_of_name(SETTINGS_TITLE) or [None])[0], what="settings")
        wait_until(lambda: is_viewable(xid), what="settings visible")
        app.eval("settings", "window.__kept = 7; return true")
        run("wmctrl", "-i", "-c", hex(xid))
        wait_until(lambda: not is_viewable(xid), what="settings hidden")

        self.watcher.click("Settings")
        wait_until(lambda: is_viewable(xid), what="settings shown again")
        wait_until(lambda: run("xdotool", "getactivewindow", check=False).stdout.strip() == str(xid),
                   what="settings focused")
        self.assertEqual(xids_of_name(SETTINGS_TITLE), [xid])
        self.assertEqual(app.eval("settings", "return window.__kept"), 7)

    def test_quit_ends_the_application_with_zero_during_a_ride(self):
        # A ride on screen: HUD shown and the sleep-prevention child holding the stand-ins'
        # inhibits.
        services = DesktopServices("screensaver", "logind")
        self.addCleanup(services.close)
        app = self.start()
        app.connect()
        self.watcher.wait_registered()
        app.wait_page_ready("settings")
        app.wait_page_ready("hud")
        app.invoke("settings", "show_hud")
        app.invoke("settings", "prevent_sleep")
        holds = services.wait_for(lambda: (lambda h: len(h) == 2 and h)(services.holds()),
                                  what="the ride's holds")
        child = sleep_helpers(app.proc.pid)[0]

        icon_dir = self.watcher.props()["IconThemePath"]
        self.watcher.click("Quit Velmor")
        self.assertEqual(app.wait_exit(15), 0)
        self.assertFalse(os.path.exists(icon_dir), "the tray icon's folder is removed at exit")
        self.assertFalse(os.path.exists(app.socket_path), "the automation socket is removed at exit")
        # The held child ends with the run, and what it held with it.
        self.addCleanup(kill_group, child)
        wait_until(lambda: not live_in_group(child), timeout=5, what="the sleep child ended")
        services.wait_for(lambda: all(services.released(h["id"]) for h in holds),
                          what="the holds given back")


class TrayColourSchemeTest(AppTestCase):
    """The file that a host which draws it as it is finds for the item reads on the panel of the
    desktop's colour scheme, as the desktop portal publishes it (read with ReadOne, or with Read
    from a portal of the first version; followed through SettingChanged), whether the portal is
    there before the app or comes after it."""

    @staticmethod
    def reads_on(watcher, panel):
        """Whether every fully covered pixel of the drawn icon stands out 3:1 from `panel`."""
        path = icon_file(watcher.props())
        if not path:
            return False
        solid = [p for p, t in zip(drawn(path), drawn(TEMPLATE)) if t[3] == 255]
        return bool(solid) and min(contrast(over(p, panel), panel) for p in solid) >= 3

    def test_the_icon_drawn_as_it_is_reads_on_the_panel_of_the_colour_scheme(self):
        for version, portal_first in ((1, True), (2, False)):
            with self.subTest(settings_version=version, portal_first=portal_first):
                running = []  # each case ends what it started, so the next can own the names
                try:
                    watcher = SniWatcher()
                    running.append(watcher.close)
                    if portal_first:
                        portal = DesktopServices("portal", color_scheme=1, settings_version=version)
                        running.append(portal.close)
                    app = self.start().connect()
                    running.append(app.stop)
                    watcher.wait_registered()
                    if not portal_first:
                        portal = DesktopServices("portal", color_scheme=1, settings_version=version)
                        running.append(portal.close)
                    # Dark as read at the start, then light and dark again as signalled.
                    for scheme, panel in ((None, BLACK), (2, WHITE), (1, BLACK)):
                        if scheme is not None:
                            portal.set_color_scheme(scheme)
                        wait_until(lambda: self.reads_on(watcher, panel),
                                   what="an icon that reads on %r" % (panel,))
                finally:
                    for end in reversed(running):
                        end()


NO_HOST = "[tray] no StatusNotifierItem host on the session bus; the tray icon shows once one starts"
HOST_GONE = ("[tray] the StatusNotifierItem host has gone; the tray icon shows again once one "
             "starts")


class TrayHostTest(AppTestCase):
    """With no StatusNotifierItem host the app says so once; the item appears when one comes (at
    login the panel may start after the app) and again after it went and came back."""

    def lines(self, app):
        return [l for l in app.stderr().splitlines() if l.startswith("[tray]")]

    def watcher(self, host=True):
        w = SniWatcher(host=host)
        self.addCleanup(w.close)
        return w

    def test_the_watcher_starts_after_the_app_and_goes(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        wait_until(lambda: self.lines(app) == [NO_HOST], what="the line about no host")

        watcher = self.watcher()
        watcher.wait_registered()
        wait_until(lambda: len(watcher.entries()) == 16, what="the menu")
        watcher.close()
        wait_until(lambda: self.lines(app) == [NO_HOST, HOST_GONE], what="the line about the host")

        again = self.watcher()
        again.wait_registered()
        self.assertEqual(again.props()["Id"], "main")
        time.sleep(0.3)
        self.assertEqual(self.lines(app), [NO_HOST, HOST_GONE])

    def test_a_watcher_without_a_host(self):
        watcher = self.watcher(host=False)
        app = self.start().connect()
        watcher.wait_registered()
        wait_until(lambda: self.lines(app) == [NO_HOST], what="the line about no host")
        watcher.set_host(True)
        watcher.set_host(False)
        wait_until(lambda: self.lines(app) == [NO_HOST, HOST_GONE], what="the line about the host")


if __name__ == "__main__":
    unittest.main()
