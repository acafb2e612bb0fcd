#!/usr/bin/env python3
"""Whole-app figures, each beside the bare two-view WebKitGTK program measured in the same run:
start time (exec to both pages loaded and the settings window shown), memory of the whole process
tree (PSS) and idle CPU; plus the app's CPU with the HUD shown and ride snapshots arriving at 4/s.

Then the latency of the whole road (tests/system/road.py: the local service, the phone simulator,
the test build signed in through its loopback): a phone frame sent by the simulator to the HUD
frame painted with it, at 1 and 10 frames a second and at 10 with a 3-hour sparkline (the
service's long ride, replayed fast), with the whole tree's CPU and PSS over the same frames. One
clock: the simulator logs the wall-clock time just before it writes each frame; the HUD page, on
the animation frame after it took the frame's snapshot, logs performance.timeOrigin + now().
Frames are matched by their elapsedSeconds.

Run inside scripts/test-env (the Makefile's bench target does). Prints a table; asserts nothing.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "system"))
import harness  # noqa: E402
import road  # noqa: E402
from rides import LONG_REPLAY_SECONDS  # noqa: E402  (tests/fakes, on the path through road)

TICK = os.sysconf("SC_CLK_TCK")


def tree(pid):
    """pid and every descendant."""
    out = [pid]
    try:
        children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    except OSError:
        children = []
    for c in children:
        out += tree(int(c))
    return out


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def cpu_percent(root_pid, seconds):
    pids = tree(root_pid)
    t0, c0 = time.monotonic(), cpu_ticks(pids)
    time.sleep(seconds)
    pids = tree(root_pid)
    t1, c1 = time.monotonic(), cpu_ticks(pids)
    return 100.0 * (c1 - c0) / TICK / (t1 - t0)


def start_app(binary):
    t0 = time.monotonic()
    app = harness.App(binary=binary)
    app.connect(timeout=60)

    def loaded():
        w = app.windows()
        if not w.get("settings", {}).get("visible"):
            return False
        for label in ("settings", "hud"):
            if not app.eval(label, "return document.readyState === 'complete' && !!document.querySelector('#root *')"):
                return False
        return True
    harness.wait_until(loaded, 60, interval=0.005, what="app loaded")
    return app, time.monotonic() - t0


def start_bare(binary):
    t0 = time.monotonic()
    proc = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            start_new_session=True)
    line = proc.stdout.readline()
    if line.strip() != "ready":
        raise RuntimeError("bare program did not get ready")
    return proc, time.monotonic() - t0


def stop_proc(proc):
    try:
        os.killpg(proc.pid, 15)
    except ProcessLookupError:
        pass
    proc.wait(10)


SNAPSHOT_SCRIPT = """
const { invoke } = { invoke: (c, a) => window.__HOST_IPC__.invoke(c, a) };
await invoke('show_hud', {});
let n = 0;
window.__benchTimer = setInterval(() => {
  n++;
  const snapshot = {
    trainerData: { power: 200 + (n % 40), cadence: 88 + (n % 5), heartRate: 140 + (n % 10),
                   elapsedSeconds: n / 4, intervalElapsedSeconds: n / 4 % 300,
                   intervalRemainingSeconds: 300 - n / 4 % 300, kilojoules: n * 0.05, ftp: 250,
                   targetPower: 210, targetPct: 84 },
    interval: { index: 1, label: 'Threshold', intervalElapsedSeconds: n / 4 % 300 },
    rideState: 'started',
    workoutPlan: { intervals: Array.from({ length: 12 }, (_, i) => ({ durationSeconds: 300,
                   powerStartPct: 50 + 5 * i, powerEndPct: 50 + 5 * i, intervalType: 'steady' })) },
    countdown: null, events: [], ghostIntervals: null, routePlan: null,
    sparkline: Array.from({ length: Math.floor(n / 4) }, (_, i) => ({ elapsed: i, powerPct: 80, heartRate: 140 })),
    transport: 'lan', feedStale: false,
  };
  invoke('plugin:event|emit_to', { target: { kind: 'Window', label: 'hud' }, event: 'ride-data', payload: snapshot });
}, 250);
return true;
"""


# In the HUD page: for every "ride-data" that brings trainer data, the time of the next animation
# frame (the one that paints what the HUD view committed for it) and the power tile's value then;
# and the length of the sparkline that the HUD holds. The page's own listener was registered
# first, so it has taken the snapshot by then.
PAINT_PROBE = """
window.__painted = [];
const ipc = window.__HOST_IPC__;
window.__sparkline = 0;
const cb = ipc.transformCallback((m) => {
  const p = m.payload;
  if (p && p.delta === 1 && p.spark) window.__sparkline = p.spark.from + p.spark.add.length;
  else if (p && Array.isArray(p.sparkline)) window.__sparkline = p.sparkline.length;
  const fields = p && typeof p === 'object' ? (p.delta === 1 ? p.set : p) : null;
  const td = fields && fields.trainerData;
  if (!td || typeof td.elapsedSeconds !== 'number') return;
  requestAnimationFrame(() => {
    const at = performance.timeOrigin + performance.now();
    const hero = document.querySelector('[data-slot="power"] span');
    window.__painted.push([td.elapsedSeconds, at, hero ? hero.textContent : null]);
  });
});
await ipc.invoke('plugin:event|listen', {event: 'ride-data', target: {kind: 'Any'}, handler: cb});
return true;
"""
TAKE_PAINTED = "const p = window.__painted; window.__painted = []; return p;"
SPARKLINE_SAMPLES = "return window.__sparkline;"


def percentile(values, q):
    """The q-th percentile (0..100) by linear interpolation between closest ranks."""
    v = sorted(values)
    if not v:
        return float("nan")
    k = (len(v) - 1) * q / 100.0
    lo, hi = math.floor(k), math.ceil(k)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def shown_value(x):
    return str(math.floor(x + 0.5))  # the HUD rounds half up


def latency_window(r, frames, rate):
    """Measures `frames` frames at `rate` per second on the running ride of road `r`: latency in
    ms of each frame matched, with the tree's CPU (% of a core) and PSS (KiB) over the window."""
    phone, app = r.service.phone, r.app
    phone.set_rate(rate)
    time.sleep(max(2.0, 3.0 / rate))  # the new rate settles; what was queued is painted
    app.eval("hud", TAKE_PAINTED)
    start = len(phone.sent("trainer_data"))
    pids = tree(app.proc.pid)
    t0, c0 = time.monotonic(), cpu_ticks(pids)
    painted = []
    deadline = time.monotonic() + frames / rate * 1.5 + 60
    while time.monotonic() < deadline:
        time.sleep(2)
        painted += app.eval("hud", TAKE_PAINTED)
        if len(phone.sent("trainer_data")) - start >= frames:
            break
    time.sleep(1)
    painted += app.eval("hud", TAKE_PAINTED)
    t1, c1 = time.monotonic(), cpu_ticks(tree(app.proc.pid))
    pss = pss_kib(tree(app.proc.pid))
    sent = phone.sent("trainer_data")[start:start + frames]
    at = {}
    for e, when, hero in painted:
        at.setdefault(e, (when, hero))
    latencies, same = [], 0
    for s in sent:
        hit = at.get(s.message["elapsedSeconds"])
        if hit is None:
            continue
        latencies.append(hit[0] - s.wall * 1000.0)
        m = s.message
        if hit[1] in (shown_value(m["power"]), shown_value(m["heartRate"])):
            same += 1
    return {"rate": rate, "sent": len(sent), "painted": len(latencies), "value_shown": same,
            "p50_ms": percentile(latencies, 50), "p99_ms": percentile(latencies, 99),
            "max_ms": max(latencies) if latencies else float("nan"),
            "cpu_pct": 100.0 * (c1 - c0) / TICK / (t1 - t0), "pss_kib": pss}


def latency_figures(binary, frames):
    """The three latency windows, on one signed-in app: a workout ride at 1 and then 10 frames a
    second; then the 3-hour ride, measured at 10 once its replayed hours are on the HUD."""
    out = []
    with road.Road(binary, scenario="inactive", phone_rate=1, replay_speed=300) as r:
        r.sign_in_with_link()
        r.app.eval("hud", PAINT_PROBE)
        r.service.set_scenario("workout")
        r.wait_hud(True, timeout=60)
        r.wait_badge("Live local connection", timeout=60)
        out.append(("workout, 1 frame/s", latency_window(r, frames, 1)))
        out.append(("workout, 10 frames/s", latency_window(r, frames, 10)))
        r.service.stop_ride()
        r.wait_hud(False, timeout=60)
        r.service.phone.set_rate(10)
        r.service.set_scenario("long")
        r.wait_hud(True, timeout=60)
        replay = LONG_REPLAY_SECONDS
        harness.wait_until(lambda: len(r.service.phone.sent("trainer_data")) >= replay, 600,
                           interval=1, what="the 3-hour replay sent")
        # The replay sends its hours far faster than any phone: the HUD holds them some time
        # after the last one went out, and the backlog of that burst drains after that.
        harness.wait_until(lambda: (r.app.eval("hud", SPARKLINE_SAMPLES, timeout=60) or 0)
                           >= replay - 60, 900, interval=1, what="the 3-hour sparkline on the HUD")
        time.sleep(15)
        out.append(("3-hour sparkline, 10 frames/s", latency_window(r, frames, 10)))
    return out


def main():
    ap = argparse.ArgumentParser()
    # The test executable (it has the automation socket the figures are read through).
    ap.add_argument("--velmor", default=os.environ.get("VELMOR_BIN"), help="default: $VELMOR_BIN")
    ap.add_argument("--bare", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    ap.add_argument("--ride-windows", type=int, default=3, help="ride CPU windows of --idle-seconds each")
    ap.add_argument("--latency-frames", type=int, default=600,
                    help="phone frames per latency figure (0: no latency figures)")
    a = ap.parse_args()
    if not a.velmor:
        ap.error("name the test executable: --velmor or VELMOR_BIN")
    velmor, bare = os.path.abspath(a.velmor), os.path.abspath(a.bare)

    v_start, b_start = [], []
    for _ in range(a.runs):
        app, t = start_app(velmor)
        v_start.append(t)
        app.stop()
        proc, t = start_bare(bare)
        b_start.append(t)
        stop_proc(proc)

    app, _ = start_app(velmor)
    proc, _ = start_bare(bare)
    time.sleep(3)
    v_pss, b_pss = pss_kib(tree(app.proc.pid)), pss_kib(tree(proc.pid))
    v_idle = cpu_percent(app.proc.pid, a.idle_seconds)
    b_idle = cpu_percent(proc.pid, a.idle_seconds)
    stop_proc(proc)
    app.eval("settings", SNAPSHOT_SCRIPT)
    # The first seconds after the HUD shows are its first layout and paint and the script
    # engine's warm-up, not the steady cost of a ride; a few windows then, and their median,
    # keep one busy moment of the machine from deciding the figure.
    time.sleep(5)
    ride_windows = [cpu_percent(app.proc.pid, a.idle_seconds) for _ in range(max(1, a.ride_windows))]
    v_ride = statistics.median(ride_windows)
    v_ride_pss = pss_kib(tree(app.proc.pid))
    app.stop()

    vm, bm = statistics.median(v_start), statistics.median(b_start)
    rows = [
        ("start to loaded + shown (median, ms)", f"{vm * 1000:.0f}", f"{bm * 1000:.0f}", f"{vm / bm:.2f}"),
        ("memory, whole tree PSS (MiB)", f"{v_pss / 1024:.1f}", f"{b_pss / 1024:.1f}", f"{v_pss / max(b_pss, 1):.2f}"),
        ("idle CPU, HUD hidden (% of a core)", f"{v_idle:.2f}", f"{b_idle:.2f}", "-"),
        ("CPU, HUD shown, 4 snapshots/s (median, %)", f"{v_ride:.2f}", "-", "-"),
        ("memory during the ride (MiB)", f"{v_ride_pss / 1024:.1f}", "-", "-"),
    ]
    w = max(len(r[0]) for r in rows)
    print(f"{'figure'.ljust(w)}  {'velmor':>9}  {'bare':>9}  {'ratio':>6}")
    for r in rows:
        print(f"{r[0].ljust(w)}  {r[1]:>9}  {r[2]:>9}  {r[3]:>6}")
    print(json.dumps({"start_ms": [round(x * 1000) for x in v_start],
                      "bare_start_ms": [round(x * 1000) for x in b_start],
                      "ride_cpu_windows": [round(x, 2) for x in ride_windows]}))

    if a.latency_frames > 0:
        figures = latency_figures(velmor, a.latency_frames)
        print()
        head = ("phone frame -> HUD painted", "frames", "p50 ms", "p99 ms", "max ms", "CPU %",
                "PSS MiB")
        w = max(len(head[0]), *(len(name) for name, _ in figures))
        print(f"{head[0].ljust(w)}  " + "  ".join(f"{h:>8}" for h in head[1:]))
        for name, f in figures:
            cells = (f"{f['painted']}/{f['sent']}", f"{f['p50_ms']:.1f}", f"{f['p99_ms']:.1f}",
                     f"{f['max_ms']:.1f}", f"{f['cpu_pct']:.2f}", f"{f['pss_kib'] / 1024:.1f}")
            print(f"{name.ljust(w)}  " + "  ".join(f"{c:>8}" for c in cells))
        print(json.dumps({name: {k: (round(v, 2) if isinstance(v, float) else v)
                                 for k, v in f.items()} for name, f in figures}))


if __name__ == "__main__":
    main()
