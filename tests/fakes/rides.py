"""Scripted rides for the local service and the phone simulator, stdlib only.

A ride is a pure function of its ride time: the trainer data, the current interval, the plan, the
ride messages and the route position at elapsed second e are always the same, so the service's
ride-stream answers and the phone's messages agree wherever they are sampled, and a test can
compute what it expects to see.

    ride = Ride("workout")
    ride.trainer_data(61.5)     # {"elapsedSeconds": 61.5, "power": ..., ...}
    ride.interval_at(61.5)      # {"index": 0, "label": "Warmup", ...}

Power and cadence hold for a whole ride second unless the ride is made with per_sample=True:
then they move from sample to sample as a trainer's readings do (the benchmark's rides, so that
each phone frame changes what the HUD shows); heart rate and energy still move once a second.

RideClock is the one clock that the service and the phone share: it runs from start() to stop(),
at 1 ride second per second, except that a ride with a replay span (the 3-hour ride) runs through
that span `replay_speed` times faster and then at real time.
"""
import json
import math
import threading
import time

SCENARIOS = ("inactive", "workout", "route", "long")
FTP = 250
FTHR = 170
LONG_REPLAY_SECONDS = 3 * 3600  # the 3-hour ride: 10,800 one-second samples before it runs live


def _wiggle(e, *periods):
    """A smooth, deterministic deviation in [-1, 1] built from sines of the given periods."""
    return sum(math.sin(e / p) for p in periods) / len(periods)


class PlanInterval:
    def __init__(self, duration, start_pct, end_pct=None, label=None, kind="steady", **extra):
        self.duration = duration
        self.start_pct = start_pct
        self.end_pct = start_pct if end_pct is None else end_pct
        self.label = label
        self.kind = kind
        self.extra = extra  # hrTargetLowBpm, hrTargetHighBpm, kilojouleTarget, isFree

    def record(self):
        r = {"durationSeconds": self.duration, "powerStartPct": self.start_pct,
             "powerEndPct": self.end_pct, "intervalType": self.kind}
        if self.label is not None:
            r["label"] = self.label
        r.update(self.extra)
        return r

    def pct_at(self, t):
        """Target in % of FTP t seconds into the interval."""
        if self.kind == "ramp" and self.duration > 0:
            return self.start_pct + (self.end_pct - self.start_pct) * min(1.0, t / self.duration)
        return self.start_pct


def _workout_plan():
    return [
        PlanInterval(180, 50, 70, "Warmup", "ramp"),
        PlanInterval(240, 85, label="Tempo"),
        PlanInterval(120, 100, label="Threshold"),
        PlanInterval(60, 55, label="Recovery"),
        PlanInterval(60, 120, label="VO2 max"),
        PlanInterval(60, 55, label="Recovery"),
        PlanInterval(120, 75, label="Heart rate", hrTargetLowBpm=140, hrTargetHighBpm=155),
        PlanInterval(90, 90, label="Energy", kilojouleTarget=20),
        PlanInterval(180, 65, 45, "Cooldown", "ramp"),
    ]


def _long_plan():
    # An endurance base ride of four hours: it outlasts the replayed three hours.
    blocks = [PlanInterval(600, 50, 65, "Warmup", "ramp")]
    while sum(b.duration for b in blocks) < 4 * 3600 - 600:
        blocks.append(PlanInterval(1200, 65 if len(blocks) % 2 else 75, label="Endurance"))
    blocks.append(PlanInterval(600, 60, 45, "Cooldown", "ramp"))
    return blocks


# The route: a 12 km loop north of a made-up valley town, with one categorised climb.
_ROUTE_ORIGIN = (46.2000, 7.3000)
_ROUTE_LENGTH = 12000.0
_ROUTE_POINTS = 241  # one every 50 m
_ROUTE_SEGMENTS = 2
_ROUTE_SPEED = 8.0  # m/s: the loop takes 25 minutes
_LONG_ROUTE_SPACING = 2.0  # m between the points of a generated road, as a recorded track has


def _route_elevation(d):
    """Elevation in m at distance d: rolling road, a climb from 3 to 6 km, a descent, a kicker."""
    ele = 480 + 6 * math.sin(d / 400)
    if 3000 <= d <= 6000:
        ele += (d - 3000) * 0.065
    elif 6000 < d <= 9000:
        ele += 195 - (d - 6000) * 0.065
    if 10200 <= d <= 10700:
        ele += (d - 10200) * 0.04
    elif 10700 < d <= 11200:
        ele += 20 - (d - 10700) * 0.04
    return round(ele, 1)


def _route_position(d):
    """(lat, lon) at distance d along the loop (an ellipse, clockwise from its southern end)."""
    a = 2 * math.pi * (d / _ROUTE_LENGTH)
    lat = _ROUTE_ORIGIN[0] + 0.018 * (1 - math.cos(a))
    lon = _ROUTE_ORIGIN[1] + 0.026 * math.sin(a)
    return round(lat, 6), round(lon, 6)


_SEGMENTS = [
    {"id": "seg-col", "name": "Col de la Combe", "startDistanceMeters": 3000,
     "endDistanceMeters": 6000, "climbCategory": 2},
    {"id": "seg-kicker", "name": "Chapel kicker", "startDistanceMeters": 10200,
     "endDistanceMeters": 10700, "climbCategory": 1},
]
_APPROACH_METERS = 500


class Route:
    """The road of a route ride. Made with the defaults it is the 12 km loop above (241 points,
    2 segments); with other counts it is a generated road as long as a recorded track of that
    many points (one every 2 m): a winding loop over rolling country, with `segments` climbs
    spread evenly along it, so that a ride can bring the HUD a plan as big as riders do.

    `plan` is the route plan record and `plan_json` the same as JSON text, both made when the road
    is (the service sends the plan in every ride-stream answer, and writing a big one anew each
    time would cost the fake more than the app's reading of it)."""

    def __init__(self, points=_ROUTE_POINTS, segments=_ROUTE_SEGMENTS):
        if points < 2 or segments < 0:
            raise ValueError("a route has at least 2 points and no negative segment count")
        self.loop = (points, segments) == (_ROUTE_POINTS, _ROUTE_SEGMENTS)
        self.points = points
        self.length = _ROUTE_LENGTH if self.loop else (points - 1) * _LONG_ROUTE_SPACING
        if self.loop:
            self.segments = [dict(s) for s in _SEGMENTS]
        else:
            # Section i of the road holds climb i, over its second quarter to its third.
            span = self._span = self.length / max(1, segments)
            self.segments = [
                {"id": f"seg-{i + 1}", "name": f"Climb {i + 1}",
                 "startDistanceMeters": round(span * (i + 0.25), 1),
                 "endDistanceMeters": round(span * (i + 0.75), 1), "climbCategory": 1 + i % 4}
                for i in range(segments)]
        self.plan = self._make_plan()
        self.plan_json = json.dumps(self.plan, separators=(",", ":"))

    def elevation(self, d):
        if self.loop:
            return _route_elevation(d)
        ele = 480 + 12 * math.sin(d / 900) + 4 * math.sin(d / 170)
        if self.segments:
            seg = self.segments[min(len(self.segments) - 1, int(d / self._span))]
            a, b = seg["startDistanceMeters"], seg["endDistanceMeters"]
            if a <= d <= b:  # up at 6 % to the middle of the climb, down again after it
                ele += 0.06 * min(d - a, b - d)
        return round(ele, 1)

    def position(self, d):
        if self.loop:
            return _route_position(d)
        # An ellipse of the road's length, about 111 km to a degree of latitude, that winds.
        a = 2 * math.pi * (d / self.length)
        r = self.length / (2 * math.pi) / 111_000
        lat = _ROUTE_ORIGIN[0] + r * 0.7 * (1 - math.cos(a)) + 0.0004 * math.sin(d / 250)
        lon = _ROUTE_ORIGIN[1] + r * math.sin(a) + 0.0004 * math.cos(d / 310)
        return round(lat, 6), round(lon, 6)

    def _make_plan(self):
        points = []
        for i in range(self.points):
            d = self.length * i / (self.points - 1)
            lat, lon = self.position(d)
            points.append({"lat": lat, "lon": lon, "ele": self.elevation(d), "dist": round(d, 1)})
        lats = [p["lat"] for p in points]
        lons = [p["lon"] for p in points]
        top_lat, top_lon = self.position(6000 if self.loop else self.length / 2)
        return {
            "points": points,
            "totalDistanceMeters": self.length,
            "boundingBox": {"minLat": min(lats), "maxLat": max(lats), "minLon": min(lons),
                            "maxLon": max(lons)},
            "segments": [dict(s) for s in self.segments],
            "landmarks": [
                {"name": "Col summit", "lat": top_lat, "lon": top_lon, "onRoute": True},
                {"name": "Lac Vert", "lat": _ROUTE_ORIGIN[0] + 0.020,
                 "lon": _ROUTE_ORIGIN[1] + 0.004},
                {"name": "Start", "lat": points[0]["lat"], "lon": points[0]["lon"],
                 "onRoute": True},
            ],
        }


_WORKOUT_EVENTS = [(5, "Welcome! Warm up easy."), (180, "Tempo: settle in."),
                   (420, "Threshold: hold it."), (600, "VO2 max: go!"),
                   (720, "Ride by heart rate now."), (840, "Energy block: 20 kJ."),
                   (930, "Cool down. Well done!")]
_ROUTE_EVENTS = [(5, "Enjoy the loop."), (300, "Climb ahead.")]


class Ride:
    """One scripted ride: "workout", "route", "long" (the 3-hour ride) or "inactive"; power and
    cadence per ride second, or per sample with per_sample (see the module's text)."""

    def __init__(self, scenario, per_sample=False, route=None):
        if scenario not in SCENARIOS:
            raise ValueError(f"unknown scenario {scenario!r}; one of {', '.join(SCENARIOS)}")
        self.scenario = scenario
        self.per_sample = per_sample
        self.is_route = scenario == "route"
        self.replay_seconds = LONG_REPLAY_SECONDS if scenario == "long" else 0
        self._plan = {"workout": _workout_plan, "long": _long_plan}.get(scenario, list)()
        self._starts = []
        t = 0
        for iv in self._plan:
            self._starts.append(t)
            t += iv.duration
        # A route ride's road: `route` (a Route) or the 12 km loop.
        self.route = (route or Route()) if self.is_route else None
        self.length = t if self._plan else (self.route.length / _ROUTE_SPEED if self.is_route else 0)
        self._events = {"workout": _WORKOUT_EVENTS, "route": _ROUTE_EVENTS}.get(scenario, [])
        self._kj = [0.0]  # prefix sums of the per-second power, for kilojoules
        self._kj_lock = threading.Lock()  # the service and the phone ask from their own threads

    @property
    def active(self):
        return self.scenario != "inactive"

    # ---- plan
    def workout_plan(self):
        if not self._plan:
            return None
        plan = {"intervals": [iv.record() for iv in self._plan]}
        if self.scenario == "long":
            plan["isBaseRide"] = True
        return plan

    def route_plan(self):
        return self.route.plan if self.route else None

    def interval_index(self, e):
        """Index of the plan interval ridden at ride time e (the last one past the plan's end)."""
        if not self._plan:
            return None
        i = 0
        while i + 1 < len(self._plan) and e >= self._starts[i + 1]:
            i += 1
        return i

    def interval_at(self, e):
        """The current interval record at ride time e, or None for a ride without a plan."""
        i = self.interval_index(e)
        if i is None:
            return None
        iv = self._plan[i]
        r = {"index": i, "intervalElapsedSeconds": round(max(0.0, e - self._starts[i]), 3)}
        if iv.label is not None:
            r["label"] = iv.label
        for key in ("kilojouleTarget", "hrTargetLowBpm", "hrTargetHighBpm", "isFree"):
            if key in iv.extra:
                r[key] = iv.extra[key]
        return r

    def events_at(self, e):
        return [{"elapsedSeconds": t, "message": m} for t, m in self._events if t <= e]

    # ---- samples
    def _target_pct(self, e):
        if self.is_route:
            return 70 + 1.5 * max(0.0, self._grade(self._distance(e)))
        i = self.interval_index(e)
        return self._plan[i].pct_at(e - self._starts[i])

    def _power(self, s):
        """Power in W at whole second s."""
        return round(FTP * self._target_pct(s) / 100 + 9 * _wiggle(s, 7.0, 2.3))

    def _sample_power(self, e):
        """Power in W of the sample at ride time e: a few watts about the second's (energy is
        still summed from the seconds' power)."""
        return self._power(int(e)) + round(4 * _wiggle(e, 0.23, 0.071))

    def _kilojoules(self, e):
        s = max(0, int(e))
        with self._kj_lock:
            while len(self._kj) <= s:
                n = len(self._kj) - 1
                self._kj.append(self._kj[-1] + self._power(n) / 1000.0)
            return round(self._kj[s], 1)

    def _distance(self, e):
        return min(self.route.length, e * _ROUTE_SPEED)

    def _grade(self, d):
        road = self.route
        a, b = max(0.0, d - 25), min(road.length, d + 25)
        return 0.0 if b <= a else (road.elevation(b) - road.elevation(a)) / (b - a) * 100

    def trainer_data(self, e):
        """The trainer data record at ride time e (seconds, may carry a fraction)."""
        s = int(e)
        pct = self._target_pct(e)
        power = self._sample_power(e) if self.per_sample else self._power(s)
        jitter = 2 * _wiggle(e, 0.31) if self.per_sample else 0
        d = {
            "elapsedSeconds": round(e, 3),
            "power": power,
            "cadence": round(88 + 6 * _wiggle(s, 13.0) + jitter),
            "heartRate": round(95 + 0.55 * pct + 3 * _wiggle(s, 11.0, 29.0)),
            "ftp": FTP,
            "fthr": FTHR,
            "kilojoules": self._kilojoules(e),
        }
        if self.is_route:
            dist = self._distance(e)
            lat, lon = self.route.position(dist)
            d.update({"routeDistanceMeters": round(dist, 1),
                      "routeTotalDistance": self.route.length,
                      "routeGradePct": round(self._grade(dist), 1), "routeLat": lat, "routeLon": lon})
            for seg in self.route.segments:
                start, end = seg["startDistanceMeters"], seg["endDistanceMeters"]
                if start - _APPROACH_METERS <= dist < start:
                    d.update({"segmentName": seg["name"], "segmentState": "approaching",
                              "segmentProgress": 0})
                elif start <= dist < end:
                    d.update({"segmentName": seg["name"], "segmentState": "active",
                              "segmentProgress": round((dist - start) / (end - start), 3)})
            return d
        i = self.interval_index(e)
        iv = self._plan[i]
        t = e - self._starts[i]
        remaining = max(0.0, iv.duration - t)
        d.update({
            "targetPower": round(FTP * pct / 100),
            "targetPct": round(pct, 1),
            "intervalElapsedSeconds": round(t, 3),
            "intervalRemainingSeconds": round(remaining, 3),
            "intervalKilojoules": round(self._kilojoules(e) - self._kilojoules(self._starts[i]), 1),
        })
        nxt = self._plan[i + 1] if i + 1 < len(self._plan) else None
        if nxt is not None and 0 < remaining <= 10:
            d.update({"countdownSeconds": math.ceil(remaining), "countdownNextLabel": nxt.label,
                      "countdownNextPowerPct": nxt.start_pct})
        else:
            d["countdownSeconds"] = 0
        return d

    def ghost_intervals(self, e, started_wall_ms):
        """One ghost: the current interval as another rider began it 20 s before this rider."""
        i = self.interval_index(e)
        if i is None:
            return []
        iv = self._plan[i]
        began = started_wall_ms + int((self._starts[i] - 20) * 1000)
        return [{"startedAt": began, "expiresAt": began + int(iv.duration * 1000) + 20000,
                 "durationSeconds": iv.duration, "powerStartPct": iv.start_pct,
                 "powerEndPct": iv.end_pct, "intervalType": iv.kind}]


class RideClock:
    """Ride time shared by the service and the phone. `now` is a monotonic clock in seconds."""

    def __init__(self, replay_seconds=0, replay_speed=300.0, now=time.monotonic):
        self.replay_seconds = replay_seconds
        self.replay_speed = replay_speed
        self._now = now
        self._lock = threading.Lock()
        self._started = None  # monotonic time at which ride time `_at` was reached
        self._at = 0.0
        self._stopped_at = None

    @property
    def start_at(self):
        """The ride time at which the clock was last started."""
        with self._lock:
            return self._at

    @property
    def running(self):
        with self._lock:
            return self._started is not None and self._stopped_at is None

    def start(self, at=0.0):
        with self._lock:
            self._started, self._at, self._stopped_at = self._now(), float(at), None

    def stop(self):
        with self._lock:
            if self._started is not None and self._stopped_at is None:
                self._stopped_at = self._now()

    def elapsed(self):
        """Ride time in seconds (frozen once stopped; 0 before the first start)."""
        with self._lock:
            if self._started is None:
                return 0.0
            wall = (self._stopped_at or self._now()) - self._started
            at = self._at
        fast = max(0.0, self.replay_seconds - at)
        if fast and wall * self.replay_speed <= fast:
            return at + wall * self.replay_speed
        return at + fast + (wall - fast / self.replay_speed if fast else wall)

    def replaying(self):
        """True while ride time runs through the replay span faster than real time."""
        return self.running and self.elapsed() < self.replay_seconds

    def wall_until(self, e):
        """Seconds of wall time from now until ride time e (0 when already reached or stopped)."""
        if not self.running:
            return 0.0
        cur = self.elapsed()
        if e <= cur:
            return 0.0
        fast_end = max(cur, min(e, self.replay_seconds))
        return (fast_end - cur) / self.replay_speed + (e - fast_end)


class RideSession:
    """The ride that the service reports and the phone streams: one scenario, one clock, one
    pairing code. Every change wakes the subscribers (the phone's streaming threads).

    state: "idle" (no ride yet, or the "inactive" scenario), "started", or "stopped" (the ride
    ended; the service answers "stopped" until the next start or scenario).
    """

    def __init__(self, scenario="inactive", pairing_code="482916", replay_speed=300.0,
                 now=time.monotonic, wall=time.time, per_sample=False, route=None):
        self.pairing_code = pairing_code
        self.replay_speed = replay_speed
        self.per_sample = per_sample  # each Ride's (see Ride)
        self._now, self._wall = now, wall
        self._lock = threading.Lock()
        self._subscribers = []
        self.generation = 0  # changes with every start, stop or scenario switch
        self.state = "idle"
        self.started_wall_ms = 0  # wall-clock time of ride time 0, in ms since the epoch
        self._use(scenario, route)

    def _use(self, scenario, route=None):
        self.ride = Ride(scenario, self.per_sample, route)
        self.clock = RideClock(self.ride.replay_seconds, self.replay_speed, self._now)

    def subscribe(self, callback):
        with self._lock:
            self._subscribers.append(callback)

    def _changed(self):
        for cb in list(self._subscribers):
            cb()

    @property
    def scenario(self):
        return self.ride.scenario

    def set_scenario(self, scenario, start=True, at=0.0, route=None):
        """Switches to `scenario` (ending any ride without a "stopped"), starting it unless told
        not to; "inactive" never starts. A route ride rides `route` (a Route), else the loop."""
        with self._lock:
            self._use(scenario, route)
            self.state = "idle"
            self.generation += 1
        if start and self.ride.active:
            self.start(at)
        else:
            self._changed()

    def start(self, at=0.0):
        """Starts (or restarts) the current scenario's ride at ride time `at` seconds."""
        with self._lock:
            if not self.ride.active:
                raise ValueError("the inactive scenario has no ride to start")
            self.clock = RideClock(self.ride.replay_seconds, self.replay_speed, self._now)
            self.clock.start(at)
            self.started_wall_ms = int(self._wall() * 1000 - at * 1000)
            self.state = "started"
            self.generation += 1
        self._changed()

    def stop(self):
        with self._lock:
            if self.state != "started":
                return
            self.clock.stop()
            self.state = "stopped"
            self.generation += 1
        self._changed()

    def view(self):
        """(generation, state, ride, clock), read together."""
        with self._lock:
            return self.generation, self.state, self.ride, self.clock

    def ride_stream(self):
        """The answer to GET /api/v1/ride-stream now."""
        return self._ride_stream(self.view())

    def ride_stream_json(self):
        """The same answer as JSON text (bytes), its route plan written once per ride."""
        view = self.view()
        answer = self._ride_stream(view)
        if answer.get("routePlan") is None:
            return json.dumps(answer, separators=(",", ":")).encode("utf-8")
        del answer["routePlan"]
        body = json.dumps(answer, separators=(",", ":"))
        return (body[:-1] + ',"routePlan":' + view[2].route.plan_json + "}").encode("utf-8")

    def _ride_stream(self, view):
        _, state, ride, clock = view
        if state == "stopped":
            return {"active": False, "state": {"state": "stopped"}}
        if state != "started":
            return {"active": False}
        e = clock.elapsed()
        data = ride.trainer_data(e)
        countdown = None
        if data.get("countdownSeconds"):
            countdown = {"seconds": data["countdownSeconds"], "nextLabel": data["countdownNextLabel"]}
        return {
            "active": True,
            "state": {"state": "started"},
            "data": data,
            "interval": ride.interval_at(e),
            "workoutPlan": ride.workout_plan(),
            "events": ride.events_at(e),
            "countdown": countdown,
            "ghostIntervals": {"ghosts": ride.ghost_intervals(e, self.started_wall_ms)},
            "routePlan": ride.route_plan(),
        }

    def active_ride(self, ws_port):
        """The answer to GET /api/v1/active-ride now: where the phone listens while a ride runs."""
        if self.view()[1] != "started":
            return {"active": False}
        return {"active": True, "wsHost": "127.0.0.1", "wsPort": ws_port,
                "pairingCode": self.pairing_code}
