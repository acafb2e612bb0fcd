#!/usr/bin/env python3
"""Whole-app figures, each beside the bare two-view WebKitGTK program measured in the same run:
start time (exec to both pages loaded and the settings window shown), memory of the whole process
tree (PSS) and idle CPU; plus the app's CPU with the HUD shown and ride snapshots arriving at 4/s.

Run inside scripts/test-env (the Makefile's bench target does). Prints a table; asserts nothing.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "system"))
import harness  # noqa: E402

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


def main():
    ap = argparse.ArgumentParser()
    # The test executable (it has the automation socket the figures are read through).
    ap.add_argument("--velmor", default=os.environ.get("VELMOR_BIN"), help="default: $VELMOR_BIN")
    ap.add_argument("--bare", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    ap.add_argument("--ride-windows", type=int, default=3, help="ride CPU windows of --idle-seconds each")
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


if __name__ == "__main__":
    main()
