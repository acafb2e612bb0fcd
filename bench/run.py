#!/usr/bin/env python3
"""The figures of a ride's cost and of the start, each app figure beside the bare two-view
WebKitGTK program where one applies, measured in one run:

- start: exec to both pages' load events ended and the settings window mapped. Both programs
  report that moment themselves, from the events (the test build on its automation socket, the
  bare program on its standard output), so no polling is measured; each start has a fresh home
  and XDG cache, for both programs alike.
- rest: each program alone, both pages live, HUD hidden, no ride: the whole tree's PSS (and its
  anonymous part) and CPU, measured after the start-up tail has settled.
- the road (tests/system/road.py: the local service, the phone simulator, the test build signed
  in through a sign-in link): a fresh workout ride at 4 samples/s (CPU, PSS) and at 10 frames/s
  (latency); then the service's 3-hour ride, replayed faster than real time to build the
  sparkline (PSS sampled as the HUD takes the hours in), then at real rate: 4 samples/s (CPU,
  PSS) and 10 frames/s (latency, and the HUD page's time per snapshot).
- the ride graph's model per redraw with a 3-hour sparkline (web/hud/graphs/ride-graph.bench.ts).
- the drawing floor (with --bare-hud): a bare view in a window made as the HUD's, its tiles'
  texts changed by the page's own timers as a ride changes the HUD's, and with two growing 3-hour
  traces for the 3-hour figure (bench/bare_hud.cpp): what the engine's drawing alone costs,
  beside the ride's CPU figures.

Latency is a phone frame sent by the simulator to the HUD frame painted with it. One clock: the
simulator logs the wall-clock time just before it writes each frame; the HUD page, on the
animation frame after it took the frame's snapshot, logs performance.timeOrigin + now(). Frames
are matched by their elapsedSeconds. The HUD's time per snapshot runs from the start of the
delivery of its "ride-data" (the bridge object parses the message text first) to the end of the
DOM changes made for it (a mutation observer's call), or to the next delivery when nothing in the
DOM changed: the snapshot's receiver, the view model, every graph's and tile's redraw and their
DOM update, not style, layout or paint.

Run inside scripts/test-env (the Makefile's bench target does). Prints the tables, one JSON line of
the details and, last, one JSON object of the figures (the keys a run is compared by). Asserts
nothing.
"""
import argparse
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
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


def pss_kib(pids, field="Pss:"):
    """The PSS of `pids` in KiB; field "Pss_Anon:" for its anonymous part."""
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(field):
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


def fresh_env(root=None):
    """A private home and XDG folders for one start of the bare program, laid out as
    harness.App lays out the app's: every start of either program begins with an empty cache."""
    d = tempfile.mkdtemp(prefix="velmor-bare-", dir=root or os.environ.get("TEST_ENV_ROOT"))
    for sub in ("data", "config", "cache", "runtime", "home"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    os.chmod(os.path.join(d, "runtime"), 0o700)
    env = dict(os.environ)
    env.update({"HOME": os.path.join(d, "home"), "XDG_DATA_HOME": os.path.join(d, "data"),
                "XDG_CONFIG_HOME": os.path.join(d, "config"), "XDG_CACHE_HOME": os.path.join(d, "cache"),
                "XDG_RUNTIME_DIR": os.path.join(d, "runtime")})
    return d, env


def start_app(binary):
    """The test build started, with the seconds from exec until it reported both pages loaded
    and the settings window shown."""
    t0 = time.monotonic()
    app = harness.App(binary=binary)
    app.connect(timeout=60)
    at = app.request({"op": "loaded", "shown": "settings"}, timeout=120)["at"]
    return app, at - t0


def start_bare(binary):
    """The bare program started (fresh folders), with the seconds from exec to its own report."""
    d, env = fresh_env()
    t0 = time.monotonic()
    proc = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            start_new_session=True, env=env)
    proc.bench_dir = d
    words = proc.stdout.readline().split()
    if len(words) != 2 or words[0] != "ready":
        stop_proc(proc)
        raise RuntimeError("bare program did not get ready")
    return proc, float(words[1]) - t0


def stop_proc(proc):
    try:
        os.killpg(proc.pid, 15)
    except ProcessLookupError:
        pass
    proc.wait(10)
    if getattr(proc, "bench_dir", None):
        shutil.rmtree(proc.bench_dir, ignore_errors=True)


def rest_figures(pid, settle, seconds):
    """PSS (KiB, total and anonymous) and CPU (% of a core) of the tree of `pid` at rest: once
    `settle` seconds have passed since it was loaded (the start-up tail: timers, collections),
    CPU over `seconds`, PSS at the end."""
    time.sleep(settle)
    cpu = cpu_percent(pid, seconds)
    pids = tree(pid)
    return {"pss_kib": pss_kib(pids), "pss_anon_kib": pss_kib(pids, "Pss_Anon:"), "cpu_pct": cpu}


# In the HUD page:
# - for every "ride-data" that brings trainer data, the time of the next animation frame (the one
#   that paints what the HUD view committed for it) and the power tile's value then;
# - the length of the sparkline that the HUD holds;
# - the page's time per "ride-data" delivery (see the module's text).
# The page's own listener was registered first, so it has taken the snapshot by then. Off
# (window.__probe = false) it records nothing, asks for no frame and observes no mutation, so
# that it costs the CPU figures nothing.
PAINT_PROBE = """
window.__painted = [];
window.__handled = [];
window.__probe = true;
const ipc = window.__HOST_IPC__;
window.__sparkline = 0;
let startedAt = null;
const cb = ipc.transformCallback((m) => {
  if (startedAt !== null) {
    if (window.__probe) window.__handled.push(performance.now() - startedAt);
    startedAt = null;
  }
  const p = m.payload;
  if (p && p.delta === 1 && p.spark) window.__sparkline = p.spark.from + p.spark.add.length;
  else if (p && Array.isArray(p.sparkline)) window.__sparkline = p.sparkline.length;
  const fields = p && typeof p === 'object' ? (p.delta === 1 ? p.set : p) : null;
  const td = fields && fields.trainerData;
  if (!window.__probe || !td || typeof td.elapsedSeconds !== 'number') return;
  requestAnimationFrame(() => {
    const at = performance.timeOrigin + performance.now();
    const hero = document.querySelector('[data-slot="power"] span');
    window.__painted.push([td.elapsedSeconds, at, hero ? hero.textContent : null]);
  });
});
const id = await ipc.invoke('plugin:event|listen', {event: 'ride-data', target: {kind: 'Any'}, handler: cb});
// The bridge object parses each delivery's text with the page's JSON.parse: the start of the
// page's own delivery of a "ride-data" is the start of the HUD's work for it.
const parse = JSON.parse;
const own = '"id":' + id + ',';
JSON.parse = function (text, reviver) {
  if (typeof text === 'string' && text.startsWith('{"event":"ride-data"') && !text.includes(own))
    startedAt = performance.now();
  return parse.call(this, text, reviver);
};
window.__probeObserver = new MutationObserver(() => {
  if (startedAt === null) return;
  if (window.__probe) window.__handled.push(performance.now() - startedAt);
  startedAt = null;
});
window.__probeObserver.observe(document.body, OBSERVED);
return true;
"""
TAKE_PAINTED = "const p = window.__painted; window.__painted = []; return p;"
TAKE_HANDLED = "const p = window.__handled; window.__handled = []; return p;"
SPARKLINE_SAMPLES = "return window.__sparkline;"
OBSERVED = "{subtree: true, childList: true, attributes: true, characterData: true}"
PAINT_PROBE = PAINT_PROBE.replace("OBSERVED", OBSERVED)
PROBE_ON = ("window.__probe = true; window.__painted = []; window.__handled = [];"
            f" window.__probeObserver.observe(document.body, {OBSERVED}); return true;")
PROBE_OFF = "window.__probe = false; window.__probeObserver.disconnect(); return true;"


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
    ms of each frame matched and the HUD's time per snapshot, with the tree's CPU (% of a core)
    and PSS (KiB) over the window."""
    phone, app = r.service.phone, r.app
    phone.set_rate(rate)
    time.sleep(max(2.0, 3.0 / rate))  # the new rate settles; what was queued is painted
    app.eval("hud", PROBE_ON)
    start = len(phone.sent("trainer_data"))
    pids = tree(app.proc.pid)
    t0, c0 = time.monotonic(), cpu_ticks(pids)
    painted, handled = [], []
    deadline = time.monotonic() + frames / rate * 1.5 + 60
    while time.monotonic() < deadline:
        time.sleep(2)
        painted += app.eval("hud", TAKE_PAINTED)
        if len(phone.sent("trainer_data")) - start >= frames:
            break
    time.sleep(1)
    painted += app.eval("hud", TAKE_PAINTED)
    handled += app.eval("hud", TAKE_HANDLED)
    app.eval("hud", PROBE_OFF)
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
            "hud_p50_ms": percentile(handled, 50), "hud_p99_ms": percentile(handled, 99),
            "cpu_pct": 100.0 * (c1 - c0) / TICK / (t1 - t0), "pss_kib": pss}


def cpu_window(r, rate, seconds, windows):
    """The tree's CPU (% of a core; the median of `windows` windows of `seconds`) and PSS (KiB)
    with the phone at `rate` samples/s and the probe off."""
    r.app.eval("hud", PROBE_OFF)
    r.service.phone.set_rate(rate)
    # The first seconds after a change of rate (or after the HUD shows) are its first layout and
    # paint and the script engine's warm-up, not the steady cost of a ride; a few windows then,
    # and their median, keep one busy moment of the machine from deciding the figure.
    time.sleep(5)
    each = [cpu_percent(r.app.proc.pid, seconds) for _ in range(max(1, windows))]
    return {"cpu_pct": statistics.median(each), "cpu_windows": [round(x, 2) for x in each],
            "pss_kib": pss_kib(tree(r.app.proc.pid))}


def floor_figures(binary, a):
    """The drawing floor (bench/bare_hud.cpp): the tree's CPU with the bare view's tiles changed
    as a ride changes them (4/s and the clocks at 1/s), the same with two growing 3-hour traces,
    and the clocks alone; measured as the ride's CPU is (warm-up, then the median of windows)."""
    out = {}
    for mode in ("ride3h", "ride", "clock"):
        d, env = fresh_env()
        proc = subprocess.Popen([binary, mode], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, start_new_session=True, env=env)
        proc.bench_dir = d
        try:
            if proc.stdout.readline().strip() != "ready":
                raise RuntimeError("bare HUD program did not get ready")
            time.sleep(5)
            each = [cpu_percent(proc.pid, a.ride_seconds) for _ in range(max(1, a.ride_windows))]
            out[mode] = statistics.median(each)
        finally:
            stop_proc(proc)
    return out


def road_figures(binary, a):
    """One signed-in app on the road: the fresh workout ride, then the 3-hour ride."""
    out = {}
    with road.Road(binary, scenario="inactive", phone_rate=4, replay_speed=a.replay_speed) as r:
        r.sign_in_with_link()
        r.app.eval("hud", PAINT_PROBE)
        r.service.set_scenario("workout")
        r.wait_hud(True, timeout=60)
        r.wait_badge("Live local connection", timeout=60)
        out["fresh_4"] = cpu_window(r, 4, a.ride_seconds, a.ride_windows)
        if a.latency_frames > 0:
            out["fresh_latency_1"] = latency_window(r, max(10, a.latency_frames // 10), 1)
            out["fresh_latency_10"] = latency_window(r, a.latency_frames, 10)
        r.service.stop_ride()
        r.wait_hud(False, timeout=60)

        r.service.phone.set_rate(4)
        r.service.set_scenario("long")
        r.wait_hud(True, timeout=60)
        replay = LONG_REPLAY_SECONDS
        # The replay sends its hours far faster than any phone; the HUD takes them in some time
        # after they went out. PSS as the HUD's sparkline grows: the growth over the last hour is
        # from the HUD holding two hours to it holding the three.
        growth = []
        deadline = time.monotonic() + 900
        while time.monotonic() < deadline:
            held = r.app.eval("hud", SPARKLINE_SAMPLES, timeout=60) or 0
            growth.append((held, pss_kib(tree(r.app.proc.pid))))
            if held >= replay - 60:
                break
            time.sleep(1)
        else:
            raise RuntimeError("the 3-hour sparkline did not reach the HUD")
        time.sleep(15)  # the backlog of that burst drains
        two = [p for held, p in growth if held >= 2 * 3600]
        pss_3h = pss_kib(tree(r.app.proc.pid))
        out["replay"] = {"pss_kib": pss_3h, "pss_at_2h_kib": two[0] if two else None,
                         "growth_last_hour_kib": pss_3h - two[0] if two else None,
                         "samples": [[h, p] for h, p in growth]}
        out["long_4"] = cpu_window(r, 4, a.ride_seconds, a.ride_windows)
        if a.latency_frames > 0:
            out["long_latency_10"] = latency_window(r, a.latency_frames, 10)
    return out


GRAPH_LINE = re.compile(r"ride graph model, (.+?), as drawn, \d+ redraws: median ([\d.]+) ms, p99 ([\d.]+) ms")


def graph_model_figures(web_dir):
    """The ride graph's model per redraw, as drawn (the vitest bench): {case: (median, p99)}."""
    r = subprocess.run(["npx", "vitest", "bench", "--run", "hud/graphs"], cwd=web_dir,
                       capture_output=True, text=True, env={**os.environ, "NO_COLOR": "1"})
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    return {m.group(1): (float(m.group(2)), float(m.group(3))) for m in GRAPH_LINE.finditer(r.stdout)}


def fmt(v, digits=1):
    return "-" if v is None or (isinstance(v, float) and math.isnan(v)) else f"{v:.{digits}f}"


def main():
    ap = argparse.ArgumentParser()
    # The test executable (it has the automation socket the figures are read through).
    ap.add_argument("--velmor", default=os.environ.get("VELMOR_BIN"), help="default: $VELMOR_BIN")
    ap.add_argument("--bare", required=True)
    ap.add_argument("--bare-hud", default="", help="the drawing floor's program (bench_bare_hud)")
    ap.add_argument("--runs", type=int, default=5, help="starts of each program")
    ap.add_argument("--settle", type=float, default=30.0,
                    help="seconds after the start before the rest figures (the start-up tail)")
    ap.add_argument("--idle-seconds", type=float, default=20.0)
    ap.add_argument("--ride-seconds", type=float, default=10.0, help="seconds of one ride CPU window")
    ap.add_argument("--ride-windows", type=int, default=3, help="ride CPU windows per figure")
    ap.add_argument("--replay-speed", type=float, default=300.0)
    ap.add_argument("--latency-frames", type=int, default=600,
                    help="phone frames per 10 frames/s latency figure (0: no latency figures)")
    ap.add_argument("--web", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"),
                    help="the pages' folder, for the graph bench")
    a = ap.parse_args()
    if not a.velmor:
        ap.error("name the test executable: --velmor or VELMOR_BIN")
    velmor, bare = os.path.abspath(a.velmor), os.path.abspath(a.bare)

    graph = graph_model_figures(a.web)

    v_start, b_start = [], []
    for _ in range(a.runs):
        app, t = start_app(velmor)
        v_start.append(t)
        app.stop()
        proc, t = start_bare(bare)
        b_start.append(t)
        stop_proc(proc)

    # At rest, each program alone: two live trees would share the pages of their libraries.
    app, _ = start_app(velmor)
    v_rest = rest_figures(app.proc.pid, a.settle, a.idle_seconds)
    app.stop()
    proc, _ = start_bare(bare)
    b_rest = rest_figures(proc.pid, a.settle, a.idle_seconds)
    stop_proc(proc)

    ride = road_figures(velmor, a)
    floor = floor_figures(os.path.abspath(a.bare_hud), a) if a.bare_hud else {}

    vm, bm = statistics.median(v_start), statistics.median(b_start)
    lat = ride.get("long_latency_10", {})
    fresh_lat = ride.get("fresh_latency_10", {})
    graph_p99 = max((p99 for _, p99 in graph.values()), default=None)
    replay = ride["replay"]
    growth = replay["growth_last_hour_kib"]
    figures = {
        "ride_cpu_3h": ride["long_4"]["cpu_pct"],
        "ride_cpu_fresh": ride["fresh_4"]["cpu_pct"],
        "pss_3h_mib": replay["pss_kib"] / 1024,
        "latency_p50_ms": lat.get("p50_ms"),
        "latency_p99_ms": lat.get("p99_ms"),
        "graph_redraw_p99_ms": lat.get("hud_p99_ms"),
        "start_ratio": vm / bm,
        "pss_rest_ratio": v_rest["pss_kib"] / max(b_rest["pss_kib"], 1),
        "idle_cpu": v_rest["cpu_pct"],
    }
    mib = lambda k: k / 1024  # noqa: E731
    rows = [
        ("CPU, ride at 4 samples/s, 3-hour sparkline (% of a core)", "<= 5", fmt(figures["ride_cpu_3h"], 2), "-"),
        ("CPU, ride at 4 samples/s, fresh ride (% of a core)", "<= 3", fmt(figures["ride_cpu_fresh"], 2), "-"),
        ("  drawing floor: a bare view's tiles and 3-hour traces changed as a ride's", "-", "-",
         fmt(floor.get("ride3h"), 2)),
        ("  the same, fresh (tiles only)", "-", "-", fmt(floor.get("ride"), 2)),
        ("  the same, the clocks alone", "-", "-", fmt(floor.get("clock"), 2)),
        ("PSS after the 3-hour ride replayed (MiB)", "<= 220", fmt(figures["pss_3h_mib"]), "-"),
        ("  growth over its last hour (MiB)", "none", fmt(mib(growth) if growth is not None else None), "-"),
        ("phone frame -> HUD painted, 10/s, 3-hour, p50 (ms)", "<= 8", fmt(figures["latency_p50_ms"]), "-"),
        ("phone frame -> HUD painted, 10/s, 3-hour, p99 (ms)", "<= 16.7", fmt(figures["latency_p99_ms"]), "-"),
        ("HUD update per snapshot, 3-hour, p99 (ms)", "<= 2", fmt(figures["graph_redraw_p99_ms"]), "-"),
        ("  ride graph model alone, p99 (ms)", "<= 2", fmt(graph_p99, 2), "-"),
        ("start to both pages loaded, settings shown (median ms)", "<= 1.1 x bare", fmt(vm * 1000, 0),
         fmt(bm * 1000, 0)),
        ("  ratio", "<= 1.1", fmt(figures["start_ratio"], 2), "-"),
        ("PSS at rest, both pages live (MiB)", "<= 1.25 x bare", fmt(mib(v_rest["pss_kib"])),
         fmt(mib(b_rest["pss_kib"]))),
        ("  anonymous part (MiB)", "-", fmt(mib(v_rest["pss_anon_kib"])), fmt(mib(b_rest["pss_anon_kib"]))),
        ("  ratio", "<= 1.25", fmt(figures["pss_rest_ratio"], 2), "-"),
        ("CPU at rest, HUD hidden, no ride (% of a core)", "<= 0.1", fmt(figures["idle_cpu"], 2),
         fmt(b_rest["cpu_pct"], 2)),
    ]
    head = ("figure", "target", "measured", "bare")
    w = [max(len(head[i]), *(len(r[i]) for r in rows)) for i in range(4)]
    print()
    print(f"{head[0].ljust(w[0])}  {head[1]:>{w[1]}}  {head[2]:>{w[2]}}  {head[3]:>{w[3]}}")
    for r in rows:
        print(f"{r[0].ljust(w[0])}  {r[1]:>{w[1]}}  {r[2]:>{w[2]}}  {r[3]:>{w[3]}}")

    print()
    head = ("phone frame -> HUD painted", "frames", "p50 ms", "p99 ms", "max ms", "HUD p99", "CPU %",
            "PSS MiB")
    names = {"fresh_latency_1": "workout, 1 frame/s", "fresh_latency_10": "workout, 10 frames/s",
             "long_latency_10": "3-hour sparkline, 10 frames/s"}
    lw = max(len(head[0]), *(len(n) for n in names.values()))
    print(f"{head[0].ljust(lw)}  " + "  ".join(f"{h:>8}" for h in head[1:]))
    for key, name in names.items():
        f = ride.get(key)
        if not f:
            continue
        cells = (f"{f['painted']}/{f['sent']}", fmt(f["p50_ms"]), fmt(f["p99_ms"]), fmt(f["max_ms"]),
                 fmt(f["hud_p99_ms"]), fmt(f["cpu_pct"], 2), fmt(f["pss_kib"] / 1024))
        print(f"{name.ljust(lw)}  " + "  ".join(f"{c:>8}" for c in cells))

    def rounded(v):
        if isinstance(v, float):
            return None if math.isnan(v) else round(v, 3)
        if isinstance(v, dict):
            return {k: rounded(x) for k, x in v.items()}
        if isinstance(v, (list, tuple)):
            return [rounded(x) for x in v]
        return v

    replay = dict(replay)
    replay.pop("samples")
    details = {"start_ms": [round(x * 1000) for x in v_start],
               "bare_start_ms": [round(x * 1000) for x in b_start],
               "rest": v_rest, "bare_rest": b_rest, "replay": replay, "drawing_floor_cpu": floor,
               "ride": {k: v for k, v in ride.items() if k != "replay"},
               "graph_model_ms": {k: {"median": m, "p99": p} for k, (m, p) in graph.items()},
               "fresh_latency_p50_ms": fresh_lat.get("p50_ms"),
               "fresh_latency_p99_ms": fresh_lat.get("p99_ms"),
               "pss_3h_growth_last_hour_mib": mib(growth) if growth is not None else None}
    print(json.dumps(rounded(details)))
    print(json.dumps(rounded(figures)))


if __name__ == "__main__":
    main()
