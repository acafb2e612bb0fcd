"""Start-up of the real binary: the settings window, its close veto, a second launch, routing of the
two pages, hidden-page timers, the collector under a page that draws every frame, and a screenshot
of what the rider sees first."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (ARTIFACTS, BIN, SRC, AppTestCase, is_viewable, pixel, run, screen_size,
                     screenshot, wait_until, window_geometry, xids_of_name)

TITLE = "Velmor \u2014 Settings"


def settings_xid():
    return wait_until(lambda: (xids_of_name(TITLE) or [None])[0], what="settings window")


class StartupTest(AppTestCase):
    def test_settings_window_from_embedded_pages(self):
        # The pages come from the executable: a copy of it, far from the source tree, with the
        # page build moved away, still shows them.
        dist = os.path.join(SRC, "web", "dist")
        moved = f"{dist}.moved-by-test-{os.getpid()}"
        tmp = tempfile.mkdtemp(prefix="velmor-bin-")
        binary = os.path.join(tmp, "velmor")
        shutil.copy2(BIN, binary)
        had_dist = os.path.isdir(dist)
        if had_dist:
            os.rename(dist, moved)
        try:
            app = self.start(binary=binary).connect()
            app.wait_page_ready("settings")
            xid = settings_xid()
            wait_until(lambda: is_viewable(xid), what="settings visible")
            x, y, w, h = window_geometry(xid)
            self.assertEqual((w, h), (440, 560))
            sw, sh = screen_size()
            # Centred (the frame's title bar shifts the inner area down by a few pixels).
            self.assertLessEqual(abs((x + w / 2) - sw / 2), 2)
            self.assertLessEqual(abs((y + h / 2) - sh / 2), 40)
            hints = run("xprop", "-id", str(xid), "WM_NORMAL_HINTS").stdout
            self.assertIn("minimum size: 440 by 560", hints)
            self.assertIn("maximum size: 440 by 560", hints)
            self.assertEqual(app.eval("settings", "return document.title"), "Velmor")
            self.assertEqual(app.eval("settings", "return location.pathname"), "/settings")
            time.sleep(0.5)
            shot = screenshot("settings-window.png", xid)
            # The page paints its own ground (plum-deep #16213a under a faint grain).
            rgb = [int(v) for v in pixel(shot, 220, 540).split("(")[1].rstrip(")").split(",")[:3]]
            for got, want in zip(rgb, (22, 33, 58)):
                self.assertLessEqual(abs(got - want), 6, rgb)
        finally:
            if had_dist:
                if os.path.exists(dist):  # something rebuilt the pages meanwhile: keep that build
                    shutil.rmtree(moved, ignore_errors=True)
                else:
                    os.rename(moved, dist)
            shutil.rmtree(tmp, ignore_errors=True)

    def test_close_hides_and_process_lives(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        xid = settings_xid()
        wait_until(lambda: is_viewable(xid), what="settings visible")
        app.eval("settings", "window.__kept = 42; return true")
        run("wmctrl", "-i", "-c", hex(xid))
        wait_until(lambda: not is_viewable(xid), what="settings hidden")
        time.sleep(0.3)
        self.assertIsNone(app.proc.poll())
        self.assertFalse(app.windows()["settings"]["visible"])
        # The page was not unloaded.
        self.assertEqual(app.eval("settings", "return window.__kept"), 42)

    def test_second_launch_exits_and_leaves_one_window(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        settings_xid()
        second = subprocess.run([BIN], env=app.env, capture_output=True, timeout=20)
        self.assertEqual(second.returncode, 0)
        time.sleep(0.5)
        self.assertEqual(len(xids_of_name(TITLE)), 1)
        self.assertIsNone(app.proc.poll())

    def test_paths_pick_their_views(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.wait_page_ready("hud")
        self.assertEqual(app.eval("hud", "return location.pathname"), "/hud")
        # The settings page shows the logo; the HUD view has none.
        self.assertTrue(app.eval("settings", "return !!document.querySelector('img[src*=\"logo\"]')"))
        self.assertFalse(app.eval("hud", "return !!document.querySelector('img[src*=\"logo\"]')"))
        # No global bridge object besides the internal one.
        self.assertEqual(app.eval("settings", "return typeof window.__HOST_IPC__.invoke"), "function")

    def test_hidden_settings_page_keeps_time(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        xid = settings_xid()
        wait_until(lambda: is_viewable(xid), what="settings visible")
        run("wmctrl", "-i", "-c", hex(xid))
        wait_until(lambda: not is_viewable(xid), what="settings hidden")
        # A 100 ms chain over 30 steps: throttled pages stretch it to ~1000 ms a step.
        steps = app.eval("settings", """
            const stamps = [];
            await new Promise((done) => {
              const step = () => { stamps.push(performance.now());
                                   if (stamps.length === 30) done(); else setTimeout(step, 100); };
              setTimeout(step, 100);
            });
            const gaps = [];
            for (let i = 1; i < stamps.length; i++) gaps.push(stamps[i] - stamps[i - 1]);
            return gaps;
        """, timeout=60)
        self.assertLess(max(steps), 400, steps)

    def test_collector_frees_old_objects_while_a_page_draws_every_frame(self):
        # A page that draws every frame and holds what each frame made until the next (as the
        # HUD holds a snapshot until the next one comes) still gets full collections: an object
        # that lived through many young ones and was then dropped is freed within seconds, not
        # only once the drawing stops.
        app = self.start().connect()
        app.wait_page_ready("settings")
        xid = settings_xid()
        wait_until(lambda: is_viewable(xid), what="settings visible")
        freed = app.eval("settings", """
            const shown = document.body.appendChild(document.createElement('div'));
            let held = null;
            const draw = (until) => new Promise((done) => {
              const frame = () => {
                const made = [];
                for (let i = 0; i < 4000; i++) made.push({i, text: 'sample ' + i});
                held = made;
                shown.textContent = String(made.length + performance.now());
                if (until()) done(); else requestAnimationFrame(frame);
              };
              requestAnimationFrame(frame);
            });
            let freedAt = null;
            const registry = new FinalizationRegistry(() => { freedAt = performance.now(); });
            (() => {
              const old = [];
              for (let i = 0; i < 20000; i++) old.push({i});
              registry.register(old, 0);
              window.__old = old;
            })();
            const start = performance.now();
            await draw(() => performance.now() - start > 3000);
            window.__old = null;
            const dropped = performance.now();
            await draw(() => freedAt !== null || performance.now() - dropped > 30000);
            shown.remove();
            return freedAt === null ? null : freedAt - dropped;
        """, timeout=60)
        self.assertIsNotNone(freed, "the dropped object was still held after 30 s of drawing")

    def test_pages_reload_after_the_web_process_dies(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.wait_page_ready("hud")
        app.eval("settings", "window.__before = 1; return true")
        web = run("pgrep", "-P", str(app.proc.pid), "WebKitWebProces").stdout.split()
        self.assertEqual(len(web), 1, "both views share one web process")
        os.kill(int(web[0]), 9)
        wait_until(lambda: app.eval("settings", "return window.__before === undefined && "
                                                "document.readyState === 'complete'"),
                   what="settings page reloaded")
        app.wait_page_ready("hud")
        self.assertIsNone(app.proc.poll())

    def test_unknown_command_and_rejections(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        r = app.invoke("settings", "Show_settings")
        self.assertFalse(r["ok"])
        self.assertIn("Show_settings", r["error"])
        # (A page's JSON never carries 3000.0: JavaScript writes it as 3000. The native table
        # covers fractions and exponents.)
        r = app.invoke("settings", "start_poll_timer", {"intervalMs": "3000"})
        self.assertFalse(r["ok"])
        self.assertIn("intervalMs", r["error"])
        self.assertNotIn("3000", r["error"])
        r = app.invoke("settings", "connect_ws", {"ip": "127.0.0.1", "port": 65536, "code": "c"})
        self.assertFalse(r["ok"])
        self.assertIn("port", r["error"])
        r = app.invoke("settings", "show_settings")
        self.assertEqual(r, {"ok": True, "value": None})


if __name__ == "__main__":
    unittest.main()
