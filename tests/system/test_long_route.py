"""A route ride on a recorded track's plan, end to end on the real test build: the local service
sends a plan of 20,000 points (one every 2 m, 200 segments) in every ride-stream answer, and for a
minute at 10 phone frames a second the HUD's power tile keeps up with the phone: a second after
each frame went out, the tile shows the power of that frame or of one sent after it. The route's
profile and map are drawn meanwhile. (A HUD that rebuilt the route's drawing at every snapshot fell
seconds behind at this pace.)"""
import time
import unittest

import road
from harness import BIN, AppTestCase, wait_until

POINTS, SEGMENTS = 20_000, 200
RIDE_SECONDS = 60
RATE = 10  # phone frames a second: a phone at its fastest
BEHIND = 1.0  # the most the tile may trail the phone, in seconds
POWER = "const e = document.querySelector('[data-slot=\"power\"] span'); return e ? e.textContent : null;"


class LongRouteTest(AppTestCase):
    def test_the_hud_keeps_up_with_the_phone_on_a_long_route(self):
        r = road.Road(BIN, phone_rate=RATE, per_sample=True, app_factory=lambda **a: self.start(**a))
        self.addCleanup(r.service.close)
        r.sign_in_with_link()
        svc = r.service
        svc.set_scenario("route", route_points=POINTS, route_segments=SEGMENTS)
        r.wait_hud(True, timeout=60)
        r.wait_badge("Live local connection", timeout=60)
        wait_until(lambda: {"routeMap", "elevationProfile"} <= set(r.hud()["graphs"]),
                   what="the route graphs")

        # The tile's text, read over and over, each reading stamped on the phone's clock.
        start = svc.phone.sent_count("trainer_data")
        readings = []
        end = time.monotonic() + RIDE_SECONDS
        while time.monotonic() < end:
            before = time.monotonic()
            text = r.app.eval("hud", POWER)
            readings.append((before, text))
            time.sleep(0.05)
        sent = svc.phone.sent("trainer_data")[start:]
        self.assertGreater(len(sent), RIDE_SECONDS * RATE * 0.8, "the phone kept its pace")

        # For each frame: the first reading begun a second or more after it went out shows the
        # power of this frame or of a later one.
        behind = []
        k = 0
        for i, frame in enumerate(sent):
            due = frame.mono + BEHIND
            while k < len(readings) and readings[k][0] < due:
                k += 1
            if k == len(readings):
                break
            at, text = readings[k]
            later = {f"{round(s.message['power'])}" for s in sent[i:] if s.mono <= at}
            if text not in later:
                behind.append((round(frame.mono - sent[0].mono, 2), frame.message["power"], text))
        self.assertEqual(behind, [], "frames the tile had not caught up with a second later "
                                     "(s into the window, power sent, tile)")
        self.assertTrue(r.hud_visible())


if __name__ == "__main__":
    unittest.main()
