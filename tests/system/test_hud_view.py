"""The HUD page in the real binary: a workout ride and a route ride sent as "ride-data" from the
settings page through the host, drawn over the desktop in the transparent HUD window."""
import math
import time
import unittest

from harness import AppTestCase, pixel, screenshot, wait_until

PAPER = (242, 241, 245)  # tiles and graph ink


def steady(seconds, pct, label=None):
    return {"durationSeconds": seconds, "powerStartPct": pct, "powerEndPct": pct,
            "intervalType": "steady", "label": label}


def snapshot(**over):
    base = {"trainerData": None, "interval": None, "rideState": "started", "workoutPlan": None,
            "countdown": None, "events": [], "ghostIntervals": None, "routePlan": None,
            "sparkline": [], "transport": "lan", "feedStale": False}
    base.update(over)
    return base


def workout():
    return snapshot(
        trainerData={"power": 243, "cadence": 91, "heartRate": 148, "elapsedSeconds": 1834,
                     "intervalElapsedSeconds": 95, "intervalRemainingSeconds": 205,
                     "kilojoules": 412.6, "ftp": 250, "targetPower": 240, "targetPct": 96},
        interval={"index": 3, "label": "Threshold", "intervalElapsedSeconds": 95},
        workoutPlan={"intervals": [steady(600, 55, "Warmup")] +
                     [steady(300, p) for p in (60, 95, 60, 96, 60, 100)] + [steady(600, 45, "Cooldown")]},
        events=[{"elapsedSeconds": 1830, "message": "Hold it steady \u2014 two more minutes!"}],
        sparkline=[{"elapsed": i, "powerPct": 60 + (i % 120) / 3, "heartRate": 130} for i in range(1834)])


def route():
    total = 42195
    points = []
    for i in range(300):
        f = i / 299
        points.append({"lat": 45 + f * 0.09 + math.sin(f * 9) * 0.01,
                       "lon": 6 + math.sin(f * 5) * 0.06 + f * 0.03,
                       "ele": 400 + max(0, math.sin(f * math.pi * 1.6)) * 650, "dist": f * total})
    plan = {"points": points, "totalDistanceMeters": total,
            "boundingBox": {"minLat": min(p["lat"] for p in points), "maxLat": max(p["lat"] for p in points),
                            "minLon": min(p["lon"] for p in points), "maxLon": max(p["lon"] for p in points)},
            "segments": [{"id": 1, "name": "Long Valley Road Climb", "startDistanceMeters": 4000,
                          "endDistanceMeters": 12000, "climbCategory": 2}],
            "landmarks": [{"name": "Col Pass", "lat": points[150]["lat"], "lon": points[150]["lon"], "onRoute": True}]}
    p = points[90]
    return snapshot(routePlan=plan, trainerData={
        "power": 265, "elapsedSeconds": 2400, "routeGradePct": 6.2, "routeDistanceMeters": 12700,
        "routeTotalDistance": total, "routeLat": p["lat"], "routeLon": p["lon"],
        "segmentName": "Long Valley Road Climb", "segmentState": "active", "segmentProgress": 0.9})


def rgb(path, x, y):
    return tuple(int(v) for v in pixel(path, x, y).split("(")[1].rstrip(")").split(",")[:3])


class HudViewTest(AppTestCase):
    def show(self, snap):
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.wait_page_ready("hud")
        self.assertEqual(app.invoke("settings", "show_hud"), {"ok": True, "value": None})
        r = app.invoke("settings", "plugin:event|emit_to",
                       {"target": {"kind": "Window", "label": "hud"}, "event": "ride-data", "payload": snap})
        self.assertTrue(r["ok"], r)
        return app

    def test_workout_ride_over_the_desktop(self):
        app = self.show(workout())
        wait_until(lambda: "243" in app.eval("hud", "return document.body.innerText"), what="power tile")
        # The message's toast comes in an effect after the render that draws the tiles.
        message = "Hold it steady \u2014 two more minutes!"
        wait_until(lambda: message in app.eval("hud", "return document.body.innerText"), what="toast")
        text = app.eval("hud", "return document.body.innerText")
        for shown in ("Threshold", "148", "91", message):
            self.assertIn(shown, text)
        # The message is text, never markup.
        self.assertEqual(app.eval("hud", "return document.querySelectorAll('#root script').length"), 0)
        time.sleep(1)
        shot = screenshot("hud-view-workout.png")
        self.assertEqual(rgb(shot, 1240, 60), PAPER)  # the power tile, 32 px from the top right
        # Where the HUD paints nothing, the desktop shows through.
        self.assertNotEqual(rgb(shot, 640, 300), PAPER)
        self.assertTrue(app.eval("hud", "return !!document.querySelector('svg path')"), "ride graph drawn")

    def test_route_ride_draws_profile_and_map(self):
        app = self.show(route())
        wait_until(lambda: "Long Valley Road Climb" in app.eval("hud", "return document.body.innerText"),
                   what="segment tile")
        counts = app.eval("hud", """
            const attrs = [...document.querySelectorAll('svg *')].flatMap(e => [...e.attributes].map(a => a.value));
            return { svgs: document.querySelectorAll('svg').length,
                     nan: attrs.filter(v => v.includes('NaN')).length };
        """)
        self.assertGreaterEqual(counts["svgs"], 3)
        self.assertEqual(counts["nan"], 0)
        time.sleep(1)
        screenshot("hud-view-route.png")


if __name__ == "__main__":
    unittest.main()
