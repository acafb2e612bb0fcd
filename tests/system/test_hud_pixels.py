"""The HUD window's own pixels (alpha included, read from the X server, not the screen) stay what a
fresh paint of the same state gives: content that comes and goes (boxes, a toast, a tile that
widens, a group switched off and on from the tray, the window hidden and shown) leaves no trace,
translucent areas never darken with repaints, and after a ride of 600 snapshots the graph's band is
what a new instance paints for the last one. The band itself is one layer of its own colour."""
import copy
import json
import os
import sys
import time
import unittest

from harness import AppTestCase, window_pixels, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from sni_watcher import SniWatcher  # noqa: E402

from test_hud_view import workout  # noqa: E402

PAPER = (242, 241, 245)  # tiles and graph ink
BAND_ROWS = range(600, 800)  # the ride graph's 200 px along the bottom edge of the 1280x800 screen
BAND_COLOUR = (0x0F, 0x17, 0x29)  # --color-night
BAND_OPACITY = 0.92
# Between the tiles of the two bottom corners and above the graph's ink: the band alone.
BAND_ONLY = (range(200, 1080), range(600, 690))


def paused(snap):
    """The snapshot with the ride paused: no clock moves, so every paint of it is the same."""
    snap = copy.deepcopy(snap)
    snap["rideState"] = "paused"
    snap["events"] = []
    return snap


def send(app, snap):
    r = app.invoke("settings", "plugin:event|emit_to",
                   {"target": {"kind": "Window", "label": "hud"}, "event": "ride-data", "payload": snap})
    assert r["ok"], r


def settled(app, what, timeout=15.0):
    """The HUD's pixels once two grabs 300 ms apart are the same."""
    xid = app.windows()["hud"]["xid"]
    last = [None]

    def same():
        now = window_pixels(xid)
        if last[0] is not None and now.data == last[0].data:
            return now
        last[0] = now
        time.sleep(0.3)
        return None
    return wait_until(same, timeout, interval=0, what=what)


def described(diffs, limit=5):
    return f"{len(diffs)} pixels differ, first {diffs[:limit]} (x, y, now, first paint)"


def compare(test, now, then, name, **kw):
    """Asserts `now` equals `then` within one step per channel; on a difference both go to the
    test artifacts as `name`-now.png and `name`-then.png."""
    diffs = now.differences(then, **kw)
    if diffs:
        now.save(name + "-now.png")
        then.save(name + "-then.png")
    test.assertEqual(diffs[:5], [], f"{name}: {described(diffs)}")


def comes_back(test, app, then, name, timeout=15.0):
    """Waits until the HUD's pixels equal `then` again (a change's frames, and the 0.2 s colour
    transitions of the tiles' icons, take their time on a busy machine); asserts they do."""
    xid = app.windows()["hud"]["xid"]
    deadline = time.monotonic() + timeout
    while True:
        now = window_pixels(xid)
        if now.data == then.data or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    compare(test, now, then, name)


class HudPixelsTest(AppTestCase):
    def start_hud(self, snap, power="243"):
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.wait_page_ready("hud")
        self.assertEqual(app.invoke("settings", "show_hud"), {"ok": True, "value": None})
        send(app, snap)
        wait_until(lambda: power in app.eval("hud", "return document.body.innerText"), what="tiles")
        wait_until(lambda: app.eval("hud", "return !!document.querySelector('path.blocks')"),
                   what="ride graph")
        # The first frames of a window come some time after its page has drawn them.
        xid = app.windows()["hud"]["xid"]
        xs, ys = BAND_ONLY
        wait_until(lambda: (lambda px: px.at(1240, 60) == PAPER + (255,)
                            and px.at(xs[len(xs) // 2], ys[-1])[3] > 100)(window_pixels(xid)),
                   timeout=30, what="the power tile and the band on the window")
        return app

    def add_box(self, app, left, top, background):
        app.eval("hud", """
            const d = document.createElement('div');
            d.id = 'test-box';
            d.style.cssText = 'position:fixed;left:%dpx;top:%dpx;width:200px;height:80px;' +
                              'z-index:99;background:%s';
            document.body.appendChild(d);
            return true;""" % (left, top, background))

    def remove_box(self, app):
        app.eval("hud", "document.getElementById('test-box').remove(); return true")

    def assert_band_is_one_layer(self, px):
        xs, ys = BAND_ONLY
        top = round(255 * BAND_OPACITY) + 1
        alphas = [px.at(x, y)[3] for y in ys for x in xs]
        self.assertGreater(max(alphas), 100, "the band is drawn")
        self.assertLessEqual(max(alphas), top, "one layer of the band at most")
        # Premultiplied: a pixel of the band is its colour times its alpha, whatever the alpha.
        off = []
        for y in ys:
            for x in xs:
                r, g, b, a = px.at(x, y)
                if a < 48:
                    continue
                slack = 255 / (2 * a) + 1.5
                if any(abs(c * 255 / a - want) > slack for c, want in zip((r, g, b), BAND_COLOUR)):
                    off.append((x, y, (r, g, b, a)))
        self.assertEqual(off[:5], [], f"{len(off)} band pixels of another hue")

    def test_content_that_comes_and_goes_leaves_the_first_paint(self):
        watcher = SniWatcher()
        self.addCleanup(watcher.close)
        still = paused(workout())
        app = self.start_hud(still)
        watcher.wait_registered()
        first = settled(app, "the first paint")
        self.assert_band_is_one_layer(first)

        def back_to_first(name):
            comes_back(self, app, first, "hud-pixels-" + name)

        # An opaque box over the band and over a transparent area, three times each, and a
        # translucent one over the band three times (every repaint of it over itself).
        xid = app.windows()["hud"]["xid"]
        for kind, background, left, top in (("opaque", "rgb(224,0,16)", 420, 620),
                                            ("opaque", "rgb(224,0,16)", 520, 300),
                                            ("translucent", "rgba(255,255,255,0.3)", 420, 620)):
            middle = first.at(left + 100, top + 40)
            for _ in range(3):
                self.add_box(app, left, top, background)
                wait_until(lambda: window_pixels(xid, (left + 100, top + 40, 1, 1)).at(0, 0) != middle,
                           what="box drawn")
                self.remove_box(app)
                back_to_first(f"{kind}-box-at-{left}-{top}")

        # A toast appears (it goes after its 30 s, while the rest happens), a tile widens and
        # narrows again, a group goes off and on from the tray, the window hides and shows.
        message = "Hold it steady \u2014 two more minutes!"
        with_toast = dict(still, events=[{"elapsedSeconds": 1830, "message": message}])
        send(app, with_toast)
        shown_at = time.monotonic()
        wait_until(lambda: message in app.eval("hud", "return document.body.innerText"), what="toast")
        wide = copy.deepcopy(with_toast)
        wide["trainerData"]["power"] = 1243
        send(app, wide)
        wait_until(lambda: "1243" in app.eval("hud", "return document.body.innerText"), what="wide tile")
        settled(app, "the wide tile")
        send(app, with_toast)
        wait_until(lambda: "1243" not in app.eval("hud", "return document.body.innerText"),
                   what="narrow tile")
        for _ in range(2):
            watcher.click("Power")
            wait_until(lambda: "243" not in app.eval("hud", "return document.body.innerText"),
                       what="power group off")
            settled(app, "power group off")
            watcher.click("Power")
            wait_until(lambda: "243" in app.eval("hud", "return document.body.innerText"),
                       what="power group on")
        app.invoke("settings", "hide_hud")
        time.sleep(0.5)
        app.invoke("settings", "show_hud")
        wait_until(lambda: message not in app.eval("hud", "return document.body.innerText"),
                   timeout=max(5.0, shown_at + 40 - time.monotonic()), what="toast gone")
        back_to_first("toast-tile-group-window")

    def test_a_ride_ends_as_a_fresh_paint_of_its_last_snapshot(self):
        ride = workout()
        ride["events"] = []
        app = self.start_hud(ride)
        # 600 snapshots at 10 a second from the settings page: the clocks' feeds move on with the
        # ride, the trace grows by one sample each and the power changes.
        app.eval("settings", """
            const base = %s;
            const ipc = window.__HOST_IPC__;
            const sparkline = base.sparkline.slice();
            const td = base.trainerData;
            window.__ride = (async () => {
              for (let i = 1; i <= 600; i++) {
                const t = td.elapsedSeconds + i / 10;
                sparkline.push({elapsed: t, powerPct: 60 + (i %% 50), heartRate: 130 + (i %% 20)});
                const snap = {...base, sparkline,
                  interval: {...base.interval, intervalElapsedSeconds: base.interval.intervalElapsedSeconds + i / 10},
                  trainerData: {...td, elapsedSeconds: t, power: 200 + (i * 37) %% 90,
                                intervalElapsedSeconds: td.intervalElapsedSeconds + i / 10,
                                intervalRemainingSeconds: td.intervalRemainingSeconds - i / 10}};
                await ipc.invoke("plugin:event|emit_to", {target: {kind: "Window", label: "hud"},
                                                          event: "ride-data", payload: snap});
                await new Promise((r) => setTimeout(r, 100));
              }
              return true;
            })();
            return true;""" % json.dumps(ride))
        wait_until(lambda: app.eval("settings", "return await Promise.race([window.__ride, "
                                                "new Promise((r) => setTimeout(() => r(false), 1000))])"),
                   timeout=400, interval=1, what="600 snapshots sent")
        # The last snapshot pauses the ride 10 s behind what its clocks show (60 s later), which
        # resets each clock to the snapshot's value: so both instances show the same times.
        final = copy.deepcopy(ride)
        td = final["trainerData"]
        td["power"] = 1234
        td["elapsedSeconds"] += 50
        td["intervalElapsedSeconds"] += 50
        td["intervalRemainingSeconds"] -= 50
        final["interval"]["intervalElapsedSeconds"] += 50
        final["sparkline"] += [{"elapsed": ride["trainerData"]["elapsedSeconds"] + i / 10,
                                "powerPct": 60 + (i % 50), "heartRate": 130 + (i % 20)}
                               for i in range(1, 601)]
        final = paused(final)
        send(app, final)
        wait_until(lambda: "1234" in app.eval("hud", "return document.body.innerText"), what="last snapshot")
        after_ride = settled(app, "the last snapshot after the ride")
        self.assert_band_is_one_layer(after_ride)
        app.stop()  # one instance at a time: a second launch hands its arguments over and ends

        fresh = self.start_hud(final, power="1234")
        fresh_paint = settled(fresh, "the last snapshot in a fresh instance")
        compare(self, after_ride, fresh_paint, "hud-pixels-ride", rows=BAND_ROWS)

    def test_a_desktop_whose_gl_cannot_composite_still_shows_the_hud(self):
        # A GL that offers no OpenGL ES 2 context: pages on the composited path stay blank and the
        # engine says nothing; the views fall back to drawing without it, once.
        app = self.start(extra_env={"MESA_GLES_VERSION_OVERRIDE": "1.0"}).connect()
        wait_until(lambda: "drew no frame on the composited path" in app.stderr(), timeout=40,
                   what="the fall-back line")
        app.wait_page_ready("settings")
        app.wait_page_ready("hud")
        app.invoke("settings", "show_hud")
        send(app, paused(workout()))
        xid = app.windows()["hud"]["xid"]
        wait_until(lambda: window_pixels(xid).at(1240, 60) == PAPER + (255,), timeout=30,
                   what="the power tile on the window")
        self.assertEqual(app.stderr().count("[webview]"), 1, app.stderr())

    def test_the_engine_refusing_the_composited_path_is_said_once(self):
        app = self.start(extra_env={"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}).connect()
        app.wait_page_ready("settings")
        self.assertIn("[webview] the page engine gives no composited drawing on this desktop",
                      app.stderr())
        self.assertEqual(app.stderr().count("[webview]"), 1, app.stderr())


if __name__ == "__main__":
    unittest.main()
