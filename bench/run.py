#!/usr/bin/env python3
"""The figures of a ride's cost and of the start, each app figure beside the bare program where
one applies, measured in one run with both programs drawing in the app's drawing mode:

- start: exec to both pages' load events ended and the settings window mapped. Both programs
  report that moment themselves, from the events (the test build on its automation socket, the
  bare two-view program on its standard output), so no polling is measured; each start has a
  fresh home and XDG cache, for both programs alike. The programs start in turn; the ratio is
  the median of each app start over the bare start that followed it.
- rest: each program alone, both pages live, HUD hidden, no ride: the whole tree's PSS (and its
  anonymous part) and CPU, measured after the start-up tail has settled; then the bare program's
  round trips page -> host -> page, each as small as a bridge call can be (bench/bare.cpp
  --calls): the engine's own cost of a call, beside the app's.
- the road (tests/system/road.py: the local service, the phone simulator, the test build signed
  in through a sign-in link), its rides with power and cadence moving from sample to sample as
  a trainer's do, so each phone frame changes what the HUD shows: a fresh workout ride at
  4 samples/s (CPU, PSS), then with the phone quiet and the HUD's page drawing nothing the CPU
  of one poll (the 1 s poll's request, its timer run at ten a second so that the polls stand out
  of the quiet tree's noise) and of one bridge call; then the service's 3-hour ride, its sparkline
  built at `--replay-speed` times real time
  (PSS sampled as the HUD takes the hours in), then at real rate: 4 samples/s (CPU, PSS), the
  display's frame period, and phone frame -> HUD painted at 10 and at 1 frame/s.
- the ride graph's model per redraw with a 3-hour sparkline (web/hud/graphs/ride-graph.bench.ts).
- the drawing floor (bench/bare_hud.cpp): a bare view in a window made as the HUD's, its tiles'
  texts changed by the page's own timers as a ride changes the HUD's, its bolt's colour eased over
  200 ms as often as the HUD's power colour was in the app's window, as many message toasts faded
  and countdown numbers burst as the HUD's were, a graph along the bottom
  whose two traces grow a point a second (from nothing for the fresh figure, from 3 hours for
  the 3-hour one): what the engine's drawing alone costs, in the app's drawing mode
  and, once, in the other, so the price of the mode shows; and the engine's own time from an
  event to the pixels: a number written to that view's standard input at 10 and at 1 a second,
  each to the first change of the power tile's pixels after it, with as many of those motions
  as the HUD made meanwhile, beside phone frame -> HUD painted; and its memory through the same
  burst as the app's: PSS after a fresh ride's minute, then after its window hid and showed again
  and its traces grew from nothing to 3 hours at 50 points a second, every tile changing with
  each, as the app's HUD takes the 3-hour ride at 50 times its pace.

CPU is time on a CPU in nanoseconds from /proc/PID/task/TID/schedstat, summed over every thread
of the tree and read once a second: the mean over the whole window and the highest 10 s within it.

Phone frame -> HUD painted runs from the simulator's send (time.monotonic, just before the write)
to the moment the HUD window's own pixels under the power tile's number show the text it brought:
an XDamage client on the window (bench/damage.c) reads that rectangle after each damage report
and notes, on the same CLOCK_MONOTONIC, when the report that changed it came, with a checksum of
its pixels. The HUD's probe notes each change of the tile's text as the DOM takes it (a
mutation observer runs before any paint of it); a checksum stands for the text the DOM held when
most of its changes came. Each text counts from the first frame that brought it, and ends at
the first change to pixels showing it (or, when a later text was painted first, at the first
change after it). The animation frame after that frame's snapshot (the page's clock, carried to
CLOCK_MONOTONIC by reads through the automation socket) is printed beside it as the page's
share. The HUD's time per snapshot runs, on the page's clock, from the start of the delivery of
its "ride-data" (the bridge object parses the message text first) to the end of the DOM changes
made for it (a mutation observer's call), or to the next delivery when nothing in the DOM
changed: the snapshot's receiver, the view model, every graph's and tile's redraw and their DOM
update, not style, layout or paint.

Run inside scripts/test-env (the Makefile's bench target does). Prints each figure's clock once,
the tables, one JSON line of the details and, last, one JSON object of the figures (the keys a
run is compared by). Asserts nothing.
"""
import argparse
import bisect
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "system"))
import harness  # noqa: E402
import road  # noqa: E402
from rides import LONG_REPLAY_SECONDS  # noqa: E402  (tests/fakes, on the path through road)
import procfs  # noqa: E402  (beside this file)

# The app's drawing mode: the hardware acceleration policy of its views (never | always |
# on-demand), as its drawing path sets it (src/platform/wkg.drawing.cpp). The bare programs are
# started in it, so every ratio compares like with like; the drawing floor is also measured once
# in OTHER_MODE.
DRAWING_MODE = "always"
OTHER_MODE = "never" if DRAWING_MODE != "never" else "always"

# A quiet phone: its link stays open and answers pings, and its next frame is due in 1000 s.
QUIET_RATE = 0.001


# ---- CPU, starts, rest

class CpuSeries:
    """The CPU time of the tree of `root` in nanoseconds, read every `step` seconds for
    `seconds` (or until the event `stop` is set): each step's time and CPU, with what each
    process and each group of threads took.
    A thread born in a step counts with all its time; one that ended in a step loses what it ran
    in that step (`ended` counts them)."""

    def __init__(self, root, seconds, step=1.0, stop=None):
        self.steps = []  # (seconds, ns)
        self.by_process = {}  # process name -> ns
        self.by_thread = {}  # procfs.thread_group() -> ns
        self.ended = 0
        names, groups = {}, {}
        prev, t_prev = procfs.thread_ns(procfs.tree(root)), time.monotonic()
        end = t_prev + seconds
        while True:
            wait = max(0.0, min(step, end - time.monotonic()))
            stopped = stop.wait(wait) if stop is not None else time.sleep(wait)
            pids = procfs.tree(root)
            for p in pids:
                names.setdefault(p, procfs.proc_name(p))
            now, t_now = procfs.thread_ns(pids), time.monotonic()
            ns = 0
            for key, v in now.items():
                d = v - prev.get(key, 0)
                ns += d
                name = names.get(key[0], "?")
                self.by_process[name] = self.by_process.get(name, 0) + d
                if key not in groups:
                    groups[key] = procfs.thread_group(key[0], key[1], name)
                self.by_thread[groups[key]] = self.by_thread.get(groups[key], 0) + d
            self.ended += sum(1 for key in prev if key not in now)
            self.steps.append((t_now - t_prev, ns))
            prev, t_prev = now, t_now
            if stopped or t_now >= end - 1e-3:
                break

    @property
    def seconds(self):
        return sum(s for s, _ in self.steps)

    @property
    def ns(self):
        return sum(n for _, n in self.steps)

    def pct(self, ns):
        return 100.0 * ns / 1e9 / max(self.seconds, 1e-9)

    def mean_pct(self):
        return self.pct(self.ns)

    def max_pct(self, span=10.0):
        """The highest CPU over `span` seconds of consecutive steps (% of a core)."""
        best = None
        for i in range(len(self.steps)):
            s = n = 0
            for dt, ns in self.steps[i:]:
                s, n = s + dt, n + ns
                if s >= span - 0.5:
                    break
            if s >= span - 0.5:
                best = max(best or 0.0, 100.0 * n / 1e9 / s)
        return best if best is not None else self.mean_pct()

    def summary(self):
        threads = sorted(self.by_thread.items(), key=lambda kv: -kv[1])
        return {"mean_pct": self.mean_pct(), "max10_pct": self.max_pct(), "seconds": self.seconds,
                "by_process_pct": {k: self.pct(v) for k, v in self.by_process.items()},
                "by_thread_pct": {k: self.pct(v) for k, v in threads if self.pct(v) >= 0.05},
                "threads_ended": self.ended}


class CpuMeter:
    """A CpuSeries of the tree of `root` read in a thread of its own from now until stop(), for
    a window that another call fills (a page's script, a wait)."""

    def __init__(self, root):
        self._stop = threading.Event()
        self._t0 = time.monotonic()
        self._thread = threading.Thread(target=self._run, args=(root,), daemon=True)
        self._thread.start()

    def _run(self, root):
        self.series = CpuSeries(root, math.inf, stop=self._stop)

    def stop(self):
        """The CpuSeries of the window."""
        self._stop.set()
        self._thread.join(30)
        return self.series


def fresh_env(root=None):
    """A private home and XDG folders for one start of a bare program, laid out as harness.App
    lays out the app's: every start of either program begins with an empty cache."""
    d = tempfile.mkdtemp(prefix="velmor-bare-", dir=root or os.environ.get("TEST_ENV_ROOT"))
    for sub in ("data", "config", "cache", "runtime", "home"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    os.chmod(os.path.join(d, "runtime"), 0o700)
    env = dict(os.environ)
    env.update({"HOME": os.path.join(d, "home"), "XDG_DATA_HOME": os.path.join(d, "data"),
                "XDG_CONFIG_HOME": os.path.join(d, "config"), "XDG_CACHE_HOME": os.path.join(d, "cache"),
                "XDG_RUNTIME_DIR": os.path.join(d, "runtime")})
    return d, env


class StartFailed(RuntimeError):
    pass


def start_app(binary):
    """The test build started, with the seconds from exec until it reported both pages loaded
    and the settings window shown; StartFailed (with the end of its standard error) when it does
    not report that within two minutes."""
    t0 = time.monotonic()
    app = harness.App(binary=binary)
    try:
        app.connect(timeout=60)
        at = app.request({"op": "loaded", "shown": "settings"}, timeout=120)["at"]
    except (OSError, AssertionError, harness.AutomationError) as e:
        err = app.stderr()[-2000:]
        app.stop()
        raise StartFailed(f"the app did not report its start ({e!r}); its standard error ends:\n{err}")
    return app, at - t0


def start_app_counted(binary, failures):
    """start_app, once more after a failed start: the failure is printed and kept in `failures`."""
    try:
        return start_app(binary)
    except StartFailed as e:
        print(f"bench: a start failed, starting again: {e}", file=sys.stderr)
        failures.append(str(e)[:300])
        return start_app(binary)


def start_bare(binary, mode=DRAWING_MODE):
    """The bare two-view program started (fresh folders) drawing in `mode`, with the seconds from
    exec to its own report."""
    d, env = fresh_env()
    t0 = time.monotonic()
    proc = subprocess.Popen([binary, "--accel", mode], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, start_new_session=True, env=env)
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
    cpu = CpuSeries(pid, seconds)
    pss = procfs.pss_parts(procfs.tree(pid))
    return {"pss_kib": pss["pss_kib"], "pss_anon_kib": pss["pss_anon_kib"], "cpu_pct": cpu.mean_pct(),
            "cpu": cpu.summary()}


# ---- the HUD page's probe and clock

# In the HUD page:
# - for every "ride-data" that brings trainer data, the time of the next animation frame (the one
#   that paints what the HUD view committed for it) and the power tile's text then;
# - every change of the power tile's text, with when the DOM took it and the trainer data
#   delivered last before it;
# - the length of the sparkline that the HUD holds;
# - the page's time per "ride-data" delivery (see the module's text).
# The page's own listener was registered first, so it has taken the snapshot by then. Off
# (window.__probe = false) it records nothing, asks for no frame and observes no mutation, so
# that it costs the CPU figures nothing.
PAINT_PROBE = """
window.__painted = [];
window.__handled = [];
window.__committed = [];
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
// The trainer data of that delivery is the one the DOM takes next.
JSON.parse = function (text, reviver) {
  const mine = typeof text === 'string' && text.startsWith('{"event":"ride-data"') && !text.includes(own);
  if (mine) startedAt = performance.now();
  const v = parse.call(this, text, reviver);
  const p = mine && v ? v.payload : null;
  const fields = p && typeof p === 'object' ? (p.delta === 1 ? p.set : p) : null;
  const td = fields && fields.trainerData;
  if (td && typeof td.elapsedSeconds === 'number') window.__delivered = td.elapsedSeconds;
  return v;
};
// Each change of the power tile's text, as the DOM takes it: a mutation observer's callback runs
// at the end of the task that changed the DOM, so before any paint of it.
let lastText = null;
window.__probeObserver = new MutationObserver(() => {
  const hero = document.querySelector('[data-slot="power"] span');
  const text = hero ? hero.textContent : null;
  if (window.__probe && text !== lastText)
    window.__committed.push([performance.timeOrigin + performance.now(), text, window.__delivered]);
  lastText = text;
  if (startedAt === null) return;
  if (window.__probe) window.__handled.push(performance.now() - startedAt);
  startedAt = null;
});
window.__probeObserver.observe(document.body, OBSERVED);
return true;
"""
TAKE_PAINTED = "const p = window.__painted; window.__painted = []; return p;"
TAKE_COMMITTED = "const p = window.__committed; window.__committed = []; return p;"
TAKE_HANDLED = "const p = window.__handled; window.__handled = []; return p;"
SPARKLINE_SAMPLES = "return window.__sparkline;"
OBSERVED = "{subtree: true, childList: true, attributes: true, characterData: true}"
PAINT_PROBE = PAINT_PROBE.replace("OBSERVED", OBSERVED)
PROBE_ON = ("window.__probe = true; window.__painted = []; window.__handled = []; window.__committed = [];"
            f" window.__probeObserver.observe(document.body, {OBSERVED}); return true;")
PROBE_OFF = "window.__probe = false; window.__probeObserver.disconnect(); return true;"

# The page clock's step: the smallest change of performance.now() seen in 20 changes.
PAGE_CLOCK_STEP = """
let last = performance.now(), step = Infinity;
for (let seen = 0; seen < 20; ) {
  const t = performance.now();
  if (t !== last) { step = Math.min(step, t - last); last = t; seen++; }
}
return {step, originWhole: Number.isInteger(performance.timeOrigin)};
"""
PAGE_NOW = "return performance.timeOrigin + performance.now();"
# The animation-frame callbacks' times over two seconds.
FRAME_TIMES = """
return await new Promise((done) => {
  const ts = [];
  const f = (t) => { ts.push(t); if (t - ts[0] < 2000) requestAnimationFrame(f); else done(ts); };
  requestAnimationFrame(f);
});
"""
# The rectangle of the power tile's number in the window (CSS pixels times the device pixel
# ratio), with room above and below for the glyphs and to the right (the unit), and none to the
# left, where the tile's icon fades its colour when the power's zone changes.
POWER_RECT = """
const e = document.querySelector('[data-slot="power"] span');
if (!e) return null;
const r = e.getBoundingClientRect(), k = devicePixelRatio;
return [(r.left - 1) * k, (r.top - 12) * k, (r.width + 10) * k, (r.height + 24) * k];
"""
# Round trips page -> host -> page for `seconds`, each awaited: a small payload both ways.
BRIDGE_CALLS = """
const ipc = window.__HOST_IPC__, t0 = performance.now();
let n = 0;
while (performance.now() - t0 < %d) { await ipc.invoke('plugin:app|version', {}); n++; }
return n;
"""


class PageClock:
    """The page clock of `label` (performance.timeOrigin + now(), ms) carried to
    CLOCK_MONOTONIC: the offset's bounds from reads through the automation socket, each read
    bracketed by the monotonic clock, the page's reading floored to its step."""

    def __init__(self, app, label, step_ms, reads=15):
        lo, hi, best = -math.inf, math.inf, None
        for _ in range(reads):
            a = time.monotonic()
            p = app.eval(label, PAGE_NOW)
            b = time.monotonic()
            one = (p - b * 1000.0, p + step_ms - a * 1000.0)
            lo, hi = max(lo, one[0]), min(hi, one[1])
            if best is None or one[1] - one[0] < best[1] - best[0]:
                best = one
        if lo > hi:  # the reads disagree (the wall clock was set meanwhile): the tightest one
            lo, hi = best
        self.lo, self.hi, self.step = lo, hi, step_ms

    @property
    def spread_ms(self):
        return self.hi - self.lo + self.step

    def earliest(self, page_ms):
        """The earliest monotonic second that page reading `page_ms` can stand for."""
        return (page_ms - self.hi) / 1000.0

    def latest(self, page_ms):
        return (page_ms + self.step - self.lo) / 1000.0

    def mid(self, page_ms):
        return (page_ms + self.step / 2.0 - (self.lo + self.hi) / 2.0) / 1000.0


class DamageWatch:
    """bench_damage on window `xid`, the checksum of `rect` read at each damage that touches
    it; changes() gives the monotonic seconds at which those pixels changed."""

    def __init__(self, binary, xid, rect):
        x, y, w, h = (int(round(v)) for v in rect)
        self.proc = subprocess.Popen([binary, str(xid), str(x), str(y), str(w), str(h)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline().split()
        if not ready or ready[0] != "ready":
            self.proc.kill()
            raise RuntimeError("the damage client did not start: " + self.proc.stderr.read())
        self.first = ready[1]
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.split())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self._reader.join(10)
        return self

    def reports(self):
        return len(self.lines)

    def changes(self):
        """[(monotonic second, checksum)] of each change of the rectangle's pixels."""
        out, last = [], self.first
        for words in self.lines:
            if len(words) != 7 or words[6] in ("-", "?"):
                continue
            if words[6] != last:
                out.append((int(words[0]) / 1e9, words[6]))
                last = words[6]
        return out


# ---- figures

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


def frame_period(app):
    """The display's frame period (ms): the mean interval between the HUD page's consecutive
    animation frames over two seconds, leaving out the gaps where frames were missed (over half
    again the median gap), so that a busy moment does not lengthen the display's own period;
    the mean spreads the page clock's step over all of them. With the gaps."""
    ts = app.eval("hud", FRAME_TIMES, timeout=30)
    gaps = [b - a for a, b in zip(ts, ts[1:])]
    if not gaps:
        return None, gaps
    m = percentile(gaps, 50)
    single = [g for g in gaps if 0.5 * m <= g <= 1.5 * m]
    return sum(single) / len(single), gaps


def paint_times(commits, changes, earliest):
    """When the pixels of each text the power tile took were seen: for `commits`, the tile's
    text changes as the page took them [(page time, text)], and `changes`, the changes of the
    pixels under it [(monotonic time, checksum)], both in order, [(time, shown)] per commit:
    the first change after the commit to pixels that show its text (and before the same text is
    taken again), shown True; or, when its text never reached the pixels (a later one was
    painted first), the first change after the commit, shown False; (None, False) when no change
    followed. A checksum shows the text that the DOM held when most of its changes came (the
    pixels of one text are the same each time); `earliest(page time)` is the earliest monotonic
    time a page reading can stand for."""
    at = [earliest(when) for when, _ in commits]
    votes = {}
    for t, sum_ in changes:
        i = bisect.bisect_right(at, t) - 1
        if i >= 0:
            tally = votes.setdefault(sum_, {})
            tally[commits[i][1]] = tally.get(commits[i][1], 0) + 1
    text_of = {c: max(tally, key=tally.get) for c, tally in votes.items()}
    times = [t for t, _ in changes]
    out = []
    for k, (when, text) in enumerate(commits):
        again = next((at[m] for m in range(k + 1, len(commits)) if commits[m][1] == text), math.inf)
        j = bisect.bisect_left(times, at[k])
        first = j
        while j < len(changes) and times[j] < again and text_of.get(changes[j][1]) != text:
            j += 1
        if j < len(changes) and times[j] < again:
            out.append((times[j], True))
        elif first < len(changes):
            out.append((times[first], False))
        else:
            out.append((None, False))
    return out


def latency_window(r, frames, rate, damage_bin, clock_step):
    """Measures `frames` frames at `rate` per second on the running ride of road `r`: for each
    text the power tile took, the ms from the send of the frame that brought it to the HUD
    window's pixels showing it and to the animation frame after it; the HUD's time per snapshot;
    the tree's CPU (% of a core) and PSS (KiB) over the window."""
    phone, app = r.service.phone, r.app
    phone.set_rate(rate)
    time.sleep(max(2.0, 3.0 / rate))  # the new rate settles; what was queued is painted
    clock = PageClock(app, "hud", clock_step)
    xid = app.windows()["hud"]["xid"]
    x, y, w, h = app.eval("hud", POWER_RECT)
    watch = DamageWatch(damage_bin, xid, (max(0, x), max(0, y), w, h))
    app.eval("hud", PROBE_ON)
    app.eval("hud", MOTIONS_ON)
    start = phone.sent_count("trainer_data")
    root = app.proc.pid
    meter = CpuMeter(root)
    painted, handled = [], []
    deadline = time.monotonic() + frames / rate * 1.5 + 60
    while time.monotonic() < deadline:
        time.sleep(2)
        painted += app.eval("hud", TAKE_PAINTED)
        if phone.sent_count("trainer_data") - start >= frames:
            break
    time.sleep(1)
    painted += app.eval("hud", TAKE_PAINTED)
    handled += app.eval("hud", TAKE_HANDLED)
    committed = app.eval("hud", TAKE_COMMITTED)
    app.eval("hud", PROBE_OFF)
    cpu = meter.stop()
    motions = app.eval("hud", MOTIONS_OFF)
    watch.stop()
    pss = procfs.pss_kib(procfs.tree(root))
    sent = phone.sent("trainer_data")[start:start + frames]
    at = {}
    for e, when, hero in painted:
        at.setdefault(e, (when, hero))
    changes = watch.changes()
    latest = {}
    for e, when, hero in painted:
        latest.setdefault(e, when)
    pixels, share, unseen, same, same_power, before_raf = [], [], 0, 0, 0, 0
    for s in sent:
        hit = at.get(s.message["elapsedSeconds"])
        if hit is not None and hit[1] in (shown_value(s.message["power"]), shown_value(s.message["heartRate"])):
            same += 1
            same_power += hit[1] == shown_value(s.message["power"])
    # Each text the tile took comes from the frame delivered last before the DOM took it, or from
    # the first of the frames before that which brought the same text in a row (not delivered on
    # their own, they changed nothing); its pixels, from paint_times().
    index = {s.message["elapsedSeconds"]: k for k, s in enumerate(sent)}
    field = "power" if same_power * 2 >= same else "heartRate"
    for (when, text, delivered), (t, shown) in zip(committed, paint_times(
            [(when, text) for when, text, _ in committed], changes, clock.earliest)):
        k = index.get(delivered)
        if k is None or t is None or text != shown_value(sent[k].message[field]):
            continue
        while k > 0 and shown_value(sent[k - 1].message[field]) == text:
            k -= 1
        unseen += not shown
        pixels.append((t - sent[k].mono) * 1000.0)
        raf = latest.get(sent[k].message["elapsedSeconds"])
        if raf is not None:
            share.append((clock.mid(raf) - sent[k].mono) * 1000.0)
            before_raf += t < clock.earliest(raf)
    changed = len(committed)
    return {"rate": rate, "sent": len(sent), "matched": sum(1 for s in sent if s.message["elapsedSeconds"] in at),
            "tile_changed": changed, "painted": len(pixels), "value_shown": same,
            "p50_ms": percentile(pixels, 50), "p99_ms": percentile(pixels, 99),
            "max_ms": max(pixels) if pixels else float("nan"),
            "raf_p50_ms": percentile(share, 50), "raf_p99_ms": percentile(share, 99),
            "hud_p50_ms": percentile(handled, 50), "hud_p99_ms": percentile(handled, 99),
            "hud_mean_ms": sum(handled) / len(handled) if handled else float("nan"),
            "damage_reports": watch.reports(), "pixel_changes": len(changes),
            "never_shown": unseen, "painted_before_animation_frame": before_raf,
            "page_clock_spread_ms": clock.spread_ms,
            "cpu_pct": cpu.mean_pct(), "pss_kib": pss, "motions_per_min": per_minute(motions, cpu.seconds)}


# The HUD's motions in a window, so the drawing floor makes as many: its power colour eased over
# 200 ms at each change of drift level (a dozen frames each), a message toast faded out over 1 s
# (ten steps), a countdown number burst over 0.6 s (six steps).
MOTIONS_ON = """window.__motions = {tones: 0, fades: 0, counts: 0};
window.__toneCount = window.__toneCount || ((e) => {
  if (e.propertyName === 'color' && e.target.closest('[data-slot="power"]')) window.__motions.tones++; });
window.__motionCount = window.__motionCount || ((e) => {
  if (e.animationName === 'msg-out') window.__motions.fades++;
  if (e.animationName === 'rush-in') window.__motions.counts++; });
document.addEventListener('transitionrun', window.__toneCount, true);
document.addEventListener('animationstart', window.__motionCount, true); return true;"""
MOTIONS_OFF = """document.removeEventListener('transitionrun', window.__toneCount, true);
document.removeEventListener('animationstart', window.__motionCount, true); return window.__motions;"""


# The motions' names, in the order the floor program takes their flags (--tones, --fades, --counts).
MOTIONS = ("tones", "fades", "counts")


def per_minute(motions, seconds):
    return {k: v * 60 / seconds for k, v in motions.items()}


MOTIONS_ROW = "  colours eased / toasts faded / countdown numbers (a minute; the floor as many)"


def motions_cell(window):
    m = window.get("motions_per_min") or {}
    return " / ".join(fmt(m.get(k)) for k in MOTIONS)


def cpu_window(r, rate, seconds, warmup):
    """The tree's CPU (% of a core: the mean over `seconds`, the highest 10 s beside it), PSS
    (KiB) and the power colour's changes per minute, with the phone at `rate` samples/s and the
    probe off."""
    r.app.eval("hud", PROBE_OFF)
    r.service.phone.set_rate(rate)
    # The first seconds after a change of rate (or after the HUD shows) are its first layout and
    # paint and the script engine's warm-up, not the steady cost of a ride.
    time.sleep(warmup)
    r.app.eval("hud", MOTIONS_ON)
    cpu = CpuSeries(r.app.proc.pid, seconds)
    motions = r.app.eval("hud", MOTIONS_OFF)
    pids = procfs.tree(r.app.proc.pid)
    return {**cpu.summary(), **procfs.pss_parts(pids),
            "motions_per_min": per_minute(motions, cpu.seconds)}


HUD_UNDRAWN = """document.body.style.visibility = 'hidden'; window.__hudChanges = 0;
window.__hudCounter = new MutationObserver((ms) => { window.__hudChanges += ms.length; });
window.__hudCounter.observe(document.body, {subtree: true, childList: true, attributes: true,
                                             characterData: true});
return true;"""
HUD_DRAWN = "window.__hudCounter.disconnect(); document.body.style.visibility = ''; return true;"


# The poll timer's period in the poll windows: ten polls a second, each the same request and the
# same work as one of the ride's 1 s polls. Against the quiet tree's own CPU in the same windows
# (0.5-4 % of a core, moving by whole points from one 20 s window to the next), the ride's one poll
# a second was lost in the noise: the same run's figure went from -8 to 23 ms.
POLL_BENCH_MS = 100
# Windows with the timer on and off, alternating, so a drift of the quiet tree's CPU falls on both.
POLL_ROUNDS = 2
# Seconds of polls at POLL_BENCH_MS before the windows. At ten a second the poll's script reaches
# the page engine's optimising tiers within the first windows: its compiler thread took 100-130 ms
# of CPU in the first 10 s window (the engine's compile report), about 1 ms a poll, and the first
# run of the windows came to 6.2-7.6 ms a poll against 4.5-6.2 for the runs after it (five apps). A
# ride's 1 s poll pays those compilations once, so the windows measure a poll after them.
POLL_WARMUP_S = 20


def poll_and_bridge(r, a):
    """With the phone quiet (its link open and answering pings, no frames) and the HUD's page
    hidden (it draws nothing; the DOM changes it takes are counted): the whole tree's CPU
    of one poll (after POLL_WARMUP_S of polls, windows with the poll timer at POLL_BENCH_MS less
    windows with it stopped, alternating, per poll the service answered meanwhile) and of one
    bridge call page -> host -> page (calls back to back from the settings page, less the quiet
    tree's CPU over the same time, per call). Puts the poll timer and the phone's rate back as they were."""
    app, phone, root = r.app, r.service.phone, r.app.proc.pid
    app.eval("hud", PROBE_OFF)
    rate = phone.rate
    phone.set_rate(QUIET_RATE)
    # The HUD draws nothing in these windows: its own motion (a colour eased as the last frames'
    # power left its band, a toast fading, the clocks) came in one window and not the other and
    # outweighed a poll many times over. A poll that changes nothing sends the HUD nothing; the
    # DOM changes the HUD took in each window are counted to show it.
    app.eval("hud", HUD_UNDRAWN)
    time.sleep(5)  # what was queued drains; the HUD settles

    def polls_between(t0, t1):
        return sum(1 for q in r.service.requests("/api/v1/ride-stream") if t0 <= q.time <= t1)

    window = a.poll_seconds / POLL_ROUNDS
    app.invoke("settings", "start_poll_timer", {"intervalMs": POLL_BENCH_MS})
    time.sleep(POLL_WARMUP_S)
    polling = {"ns": 0, "seconds": 0.0, "polls": 0, "changes": 0}
    stopped = {"ns": 0, "seconds": 0.0, "polls": 0, "changes": 0}
    for _ in range(POLL_ROUNDS):
        for on, acc in ((True, polling), (False, stopped)):
            if on:
                app.invoke("settings", "start_poll_timer", {"intervalMs": POLL_BENCH_MS})
                time.sleep(1)  # the timer's first polls
            else:
                app.invoke("settings", "stop_poll_timer")
                time.sleep(3)  # a poll under way ends
            w0 = time.time()
            m0 = app.eval("hud", "return window.__hudChanges")
            cpu = CpuSeries(root, window)
            acc["polls"] += polls_between(w0, time.time())
            acc["changes"] += app.eval("hud", "return window.__hudChanges") - m0
            acc["ns"] += cpu.ns
            acc["seconds"] += cpu.seconds
    quiet_rate = stopped["ns"] / stopped["seconds"]  # ns per second

    meter = CpuMeter(root)
    calls = app.eval("settings", BRIDGE_CALLS % int(a.bridge_seconds * 1000), timeout=a.bridge_seconds + 60)
    calling = meter.stop()

    app.invoke("settings", "start_poll_timer", {"intervalMs": 1000})
    app.eval("hud", HUD_DRAWN)
    phone.set_rate(rate)
    extra = polling["ns"] - quiet_rate * polling["seconds"]
    pct = lambda w: w["ns"] / w["seconds"] / 1e7  # noqa: E731
    return {"polls": polling["polls"], "polls_when_stopped": stopped["polls"], "poll_period_ms": POLL_BENCH_MS,
            "hud_changes_polling": polling["changes"], "hud_changes_stopped": stopped["changes"],
            "poll_cpu_ms": extra / 1e6 / polling["polls"] if polling["polls"] else None,
            "polling_cpu_pct": pct(polling), "quiet_cpu_pct": pct(stopped),
            "bridge_calls": calls,
            "bridge_call_cpu_ms": (calling.ns - quiet_rate * calling.seconds) / 1e6 / calls if calls else None}


def bare_call_figures(binary, seconds, rest_pct):
    """The engine's own cost of a round trip page -> host -> page (bench/bare.cpp --calls): the
    bare program's calls back to back for `seconds`, the tree's CPU per call less its rest rate."""
    d, env = fresh_env()
    proc = subprocess.Popen([binary, "--accel", DRAWING_MODE, "--calls", str(int(seconds * 1000))],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            start_new_session=True, env=env)
    proc.bench_dir = d
    try:
        if not proc.stdout.readline().startswith("ready "):
            raise RuntimeError("bare program did not get ready")
        meter = CpuMeter(proc.pid)
        words = proc.stdout.readline().split()
        series = meter.stop()
        calls = int(words[1]) if len(words) == 2 and words[0] == "calls" else 0
        if calls <= 0:
            raise RuntimeError("the bare program's calls did not run")
        extra = series.ns - rest_pct / 100 * 1e9 * series.seconds
        return {"calls": calls, "call_cpu_ms": extra / 1e6 / calls}
    finally:
        stop_proc(proc)


def start_bare_hud(binary, mode, motions, kind, **popen):
    """The drawing floor's program (bench/bare_hud.cpp) started (fresh folders) in `mode` and
    `kind`, making each of `motions` (per minute: tones, fades, counts) that many times a minute,
    once it reported ready."""
    d, env = fresh_env()
    flags = []
    for k in MOTIONS:
        flags += [f"--{k}", f"{motions.get(k, 0):g}"]
    proc = subprocess.Popen([binary, "--accel", mode, *flags, kind], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, start_new_session=True, env=env, **popen)
    proc.bench_dir = d
    if proc.stdout.readline().strip() != "ready":
        stop_proc(proc)
        raise RuntimeError("bare HUD program did not get ready")
    return proc


def floor_latency(binary, damage_bin, rate, frames, motions):
    """The engine's own time from an event to the pixels (bench/bare_hud.cpp stdin): a new
    number written to the bare HUD-like view's standard input `frames` times at `rate` a second,
    each from the write to the first change of the power tile's pixels after it (the damage
    client, CLOCK_MONOTONIC as the phone simulator's sends), with as many of the HUD's motions a
    minute meanwhile (`motions`) as the app's window had."""
    proc = start_bare_hud(binary, DRAWING_MODE, motions, "stdin", stdin=subprocess.PIPE)
    try:
        time.sleep(2)
        xid = subprocess.run(["xdotool", "search", "--name", "^bare hud$"], capture_output=True,
                             text=True, check=True).stdout.split()[0]
        watch = DamageWatch(damage_bin, xid, (996, 32, 252, 58))
        sent = []
        t_next = time.monotonic()
        for i in range(frames):
            t_next += 1 / rate
            time.sleep(max(0.0, t_next - time.monotonic()))
            sent.append(time.monotonic())
            proc.stdin.write(f"{100 + i % 900}\n")
            proc.stdin.flush()
        time.sleep(1)
        changes = [t for t, _ in watch.stop().changes()]
        lat = []
        for t in sent:
            i = bisect.bisect_left(changes, t)
            if i < len(changes):
                lat.append((changes[i] - t) * 1000)
        return {"frames": frames, "painted": len(lat), "p50_ms": percentile(lat, 50),
                "p99_ms": percentile(lat, 99), "rate": rate, "motions_per_min": motions}
    finally:
        stop_proc(proc)


def floor_figures(binary, mode, kinds, seconds, warmup, motions=None):
    """The drawing floor (bench/bare_hud.cpp) drawing in `mode`: for each of `kinds`, the tree's
    CPU measured as the ride's is (warm-up, then the mean over `seconds`, the highest 10 s), its
    motions a minute `motions[kind]` (tones, fades, counts) as the app's window had."""
    out = {}
    for kind in kinds:
        per_min = (motions or {}).get(kind, {})
        proc = start_bare_hud(binary, mode, per_min, kind)
        try:
            time.sleep(warmup)
            out[kind] = {**CpuSeries(proc.pid, seconds).summary(), "motions_per_min": per_min}
        finally:
            stop_proc(proc)
    return out


# The pace of the drawing floor's 3-hour replay (bench/bare_hud.cpp replay: 50 points a second).
FLOOR_REPLAY_SPEED = 50


def floor_replay(binary, mode, seconds, motions):
    """The drawing floor's memory through the 3-hour replay (bench/bare_hud.cpp replay), read as
    the app's is: the tree's PSS (KiB; anonymous and shared-memory parts) `seconds` into a fresh
    ride, then 15 s after its traces took the 3 hours in."""
    proc = start_bare_hud(binary, mode, motions, "replay", stdin=subprocess.PIPE)
    try:
        time.sleep(seconds)
        fresh = procfs.pss_parts(procfs.tree(proc.pid))
        proc.stdin.write("burst\n")
        proc.stdin.flush()
        done = {}
        reader = threading.Thread(target=lambda: done.setdefault("line", proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(LONG_REPLAY_SECONDS / FLOOR_REPLAY_SPEED * 2 + 300)
        if (done.get("line") or "").strip() != "replayed":
            raise RuntimeError("the drawing floor did not replay the 3 hours")
        time.sleep(15)  # as the app's: the backlog of that burst drains
        return {"fresh": fresh, "replay": procfs.pss_parts(procfs.tree(proc.pid))}
    finally:
        stop_proc(proc)


def road_figures(binary, a):
    """One signed-in app on the road: the fresh workout ride, then the 3-hour ride."""
    out = {}
    with road.Road(binary, scenario="inactive", phone_rate=4, replay_speed=a.replay_speed,
                   per_sample=True) as r:
        r.sign_in_with_link()
        r.app.eval("hud", PAINT_PROBE)
        page = r.app.eval("hud", PAGE_CLOCK_STEP)
        out["page_clock"] = page
        step = page["step"]
        r.service.set_scenario("workout")
        r.wait_hud(True, timeout=60)
        r.wait_badge("Live local connection", timeout=60)
        out["fresh_4"] = cpu_window(r, 4, a.ride_seconds, a.warmup)
        out["quiet"] = poll_and_bridge(r, a)
        r.service.stop_ride()
        r.wait_hud(False, timeout=60)

        r.service.phone.set_rate(4)
        r.service.set_scenario("long")
        r.wait_hud(True, timeout=60)
        replay = LONG_REPLAY_SECONDS
        # The replay sends its hours faster than any phone; the HUD takes them in some time after
        # they went out. PSS as the HUD's sparkline grows: the growth over the last hour is from
        # the HUD holding two hours to it holding the three.
        growth = []
        t_replay = time.monotonic()
        deadline = t_replay + replay / a.replay_speed * 2 + 300
        while time.monotonic() < deadline:
            held = r.app.eval("hud", SPARKLINE_SAMPLES, timeout=60) or 0
            pss = procfs.pss_parts(procfs.tree(r.app.proc.pid))
            growth.append((held, pss["pss_kib"], pss["pss_anon_kib"]))
            if held >= replay - 60:
                break
            time.sleep(1)
        else:
            raise RuntimeError("the 3-hour sparkline did not reach the HUD")
        replay_wall = time.monotonic() - t_replay
        time.sleep(15)  # the backlog of that burst drains
        two = [(p, anon) for held, p, anon in growth if held >= 2 * 3600]
        parts = procfs.pss_parts(procfs.tree(r.app.proc.pid))
        pss_3h, anon_3h = parts["pss_kib"], parts["pss_anon_kib"]
        out["replay"] = {**parts,
                         "pss_at_2h_kib": two[0][0] if two else None,
                         "growth_last_hour_kib": pss_3h - two[0][0] if two else None,
                         "anon_growth_last_hour_kib": anon_3h - two[0][1] if two else None,
                         "speed": a.replay_speed, "seconds": replay_wall,
                         "samples": [list(g) for g in growth]}
        out["long_4"] = cpu_window(r, 4, a.ride_seconds, a.warmup)
        period, gaps = frame_period(r.app)
        out["frame"] = {"mean_ms": period, "gap_p50_ms": percentile(gaps, 50), "frames": len(gaps) + 1,
                        "missed": sum(1 for g in gaps if g > 1.5 * percentile(gaps, 50))}
        if a.latency_frames > 0:
            out["long_latency_10"] = latency_window(r, a.latency_frames, 10, a.damage, step)
            out["long_latency_1"] = latency_window(r, a.latency_frames_1, 1, a.damage, step)
        r.service.stop_ride()
        r.wait_hud(False, timeout=60)
        r.service.phone.set_rate(4)
        out["kj"] = kj_figures(r, a)
        out["routes"] = route_figures(r, a, step)
    return out


# How late each page's event loop runs: a 50 ms timer chain notes the most any step came late.
# The settings page's timers are not throttled while hidden, so its chain keeps its pace there.
LATENESS_ON = """window.__late = {max: 0, steps: 0};
clearInterval(window.__lateTimer);
let lateLast = performance.now();
window.__lateTimer = setInterval(() => {
  const t = performance.now();
  window.__late.max = Math.max(window.__late.max, t - lateLast - 50);
  window.__late.steps++;
  lateLast = t;
}, 50);
return true;"""
LATENESS_OFF = "clearInterval(window.__lateTimer); return window.__late;"

# The live kJ overlay taken off the ride graph: the same ride window, without it.
KJ_HIDDEN = """const s = document.createElement('style'); s.id = '__kjHidden';
s.textContent = '#ride-graph .kj-pulse { display: none !important; }';
document.head.appendChild(s); return !!document.querySelector('#ride-graph .kj-pulse');"""
KJ_SHOWN = "document.getElementById('__kjHidden')?.remove(); return !!document.querySelector('#ride-graph .kj-pulse');"
# The scripted workout's "Energy" interval (a 20 kJ target) runs from 840 s to 930 s of ride time.
KJ_INTERVAL_AT = 840
# Route rides: the 12 km loop, a recorded track's 100,000 points with 30 segments, and 300,000
# with 100 (its plan 17 MiB of JSON, ridden for the long window).
ROUTES = (("short", None, None), ("long", 100_000, 30), ("huge", 300_000, 100))


def kj_figures(r, a):
    """The tree's CPU over the live kJ overlay's window of the workout, with the overlay on
    screen and then over the same window again with it taken off the graph."""
    out = {}
    for key, script in (("kj", KJ_SHOWN), ("kj_off", KJ_HIDDEN)):
        r.service.set_scenario("workout", at=KJ_INTERVAL_AT - 2)
        r.wait_hud(True, timeout=60)
        r.wait_badge("Live local connection", timeout=60)
        deadline = time.monotonic() + 30
        while not r.app.eval("hud", "return !!document.querySelector('#ride-graph .kj-pulse');"):
            if time.monotonic() > deadline:
                raise RuntimeError("the live kJ overlay did not come")
            time.sleep(0.2)
        shown = r.app.eval("hud", script)
        out[key] = {**cpu_window(r, 4, a.kj_seconds, a.warmup), "overlay_in_dom": shown}
        r.app.eval("hud", KJ_SHOWN)
        r.service.stop_ride()
        r.wait_hud(False, timeout=60)
    return out


def route_figures(r, a, step):
    """Route rides of each size on the signed-in app of road `r`: the tree's CPU with the probe
    off, then phone frame -> HUD painted at 4 frames/s with the HUD's time per snapshot, the
    pages' event loops' lateness and PSS (for the biggest route, one long window of these)."""
    out = {}
    for key, points, segments in ROUTES:
        r.service.set_scenario("route", route_points=points, route_segments=segments)
        r.wait_hud(True, timeout=180)
        r.wait_badge("Live local connection", timeout=120)
        window = {}
        if key != "huge":
            window["cpu"] = cpu_window(r, 4, a.route_seconds, a.warmup)
        else:
            time.sleep(a.warmup)
        frames = int((a.huge_seconds if key == "huge" else a.route_seconds) * 4)
        for label in ("settings", "hud"):
            r.app.eval(label, LATENESS_ON)
        window["latency"] = latency_window(r, frames, 4, a.damage, step)
        window["late_ms"] = {label: r.app.eval(label, LATENESS_OFF) for label in ("settings", "hud")}
        out[key] = window
        r.service.stop_ride()
        r.wait_hud(False, timeout=120)
    return out


GRAPH_LINE = re.compile(r"ride graph model, (.+?), as drawn, \d+ redraws: median ([\d.]+) ms, p99 ([\d.]+) ms")


def graph_model_figures(web_dir):
    """The ride graph's model per redraw, as drawn (the vitest bench): {case: (median, p99)}."""
    r = subprocess.run(["npx", "vitest", "bench", "--run", "hud/graphs"], cwd=web_dir,
                       capture_output=True, text=True, env={**os.environ, "NO_COLOR": "1"})
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    return {m.group(1): (float(m.group(2)), float(m.group(3))) for m in GRAPH_LINE.finditer(r.stdout)}


def paired_ratio(app, bare):
    """The median of the ratios of each app start to the bare start that followed it. The pace of
    this machine drifts by 10-20 % within a minute, and the two medians of a run fall at different
    moments of that drift: in 20 alternating starts of each, the ratio of the medians of any 11
    consecutive pairs spread over 0.15, the median of their paired ratios over 0.09."""
    return percentile([a / b for a, b in zip(app, bare)], 50) if app else None


def fmt(v, digits=1):
    return "-" if v is None or (isinstance(v, float) and math.isnan(v)) else f"{v:.{digits}f}"


def table(head, rows, left=1):
    """Prints rows under head: the first `left` columns left-aligned, the others right."""
    w = [max(len(str(head[i])), *(len(str(r[i])) for r in rows)) for i in range(len(head))]

    def line(cells):
        return "  ".join(str(c).ljust(w[i]) if i < left else str(c).rjust(w[i]) for i, c in enumerate(cells)).rstrip()
    print(line(head))
    for r in rows:
        print(line(r))


def print_clocks(a, page):
    res = time.clock_getres(time.CLOCK_MONOTONIC) * 1e9
    tick = procfs.scheduler_tick_ms()
    tick = f"one scheduler tick, {tick:g} ms" if tick else "one scheduler tick"
    step = page.get("step") if page else None
    origin = " (timeOrigin a whole ms)" if page and page.get("originWhole") else ""
    rows = [
        ("CPU", "/proc/PID/task/TID/schedstat, every thread of the tree, read once a second: ns on a CPU "
                f"(a running thread's count lags by at most {tick}; a thread that ends loses its last second)"),
        ("", f"windows: ride and floor {a.ride_seconds:g} s (mean; highest 10 s beside), floor in the other mode "
             f"{a.other_seconds:g} s, clocks-alone floor {a.clock_seconds:g} s, rest {a.idle_seconds:g} s, "
             f"quiet phone {a.poll_seconds:g} s with polls every {POLL_BENCH_MS} ms and {a.poll_seconds:g} s without "
             f"({POLL_ROUNDS} of each, alternating, after {POLL_WARMUP_S} s of polls), bridge calls "
             f"{a.bridge_seconds:g} s"),
        ("phone frame -> HUD painted",
         f"CLOCK_MONOTONIC (step {res:g} ns): the simulator's send (time.monotonic) to the damage "
         "client's arrival of the report that changed the HUD window's pixels under the power tile's number"),
        ("page's share, HUD update", f"the HUD page's performance.now(): step {fmt(step, 3)} ms{origin}; "
                                     "carried to CLOCK_MONOTONIC by automation reads (spread in the latency table)"),
        ("display frame", f"the HUD page's animation-frame times over 2 s: the mean interval of consecutive "
                          f"frames (page clock, step {fmt(step, 3)} ms over about 120 frames)"),
        ("start", "CLOCK_MONOTONIC (g_get_monotonic_time, 1 us) of the later of the settings window's map and "
                  f"the pages' load-event ends (page clock, step {fmt(step, 3)} ms, carried over by each program)"),
        ("PSS", "/proc/PID/smaps_rollup of every process of the tree, KiB (its shared part moves with whatever "
                "else on the machine maps the same libraries; the anonymous part is the tree's own)"),
    ]
    lines = []
    for name, text in rows:
        for i, part in enumerate(textwrap.wrap(text, 96, break_on_hyphens=False)):
            lines.append((name if i == 0 else "", part))
    print()
    print(f"drawing mode: {DRAWING_MODE} (the app's; both programs draw in it), other mode: {OTHER_MODE}")
    table(("figure", "clock and resolution"), lines, left=2)


# ---- the run's phases

def start_figures(a, velmor, bare, failed):
    """The seconds of each start of the app and of the bare program, alternating."""
    v_start, b_start = [], []
    for _ in range(a.runs):
        app, t = start_app_counted(velmor, failed)
        v_start.append(t)
        app.stop()
        proc, t = start_bare(bare)
        b_start.append(t)
        stop_proc(proc)
    return v_start, b_start


def rest_and_calls(a, velmor, bare, failed):
    """The rest figures of the app and of the bare program, each alone (two live trees would share
    the pages of their libraries), then the bare program's calls."""
    app, _ = start_app_counted(velmor, failed)
    v_rest = rest_figures(app.proc.pid, a.settle, a.idle_seconds)
    app.stop()
    proc, _ = start_bare(bare)
    b_rest = rest_figures(proc.pid, a.settle, a.idle_seconds)
    stop_proc(proc)
    return v_rest, b_rest, bare_call_figures(bare, a.bridge_seconds, b_rest["cpu_pct"])


def drawing_floor(a, bare_hud, ride):
    """The drawing floor with the motions the app's windows of `ride` made: its CPU in the app's
    drawing mode and in the other, its memory through the 3-hour burst and its latency."""
    motions = {"ride": ride["fresh_4"]["motions_per_min"], "ride3h": ride["long_4"]["motions_per_min"]}
    floor = floor_figures(bare_hud, DRAWING_MODE, ("ride", "ride3h"), a.ride_seconds, a.warmup, motions)
    floor.update(floor_figures(bare_hud, DRAWING_MODE, ("clock",), a.clock_seconds, a.warmup))
    other = floor_figures(bare_hud, OTHER_MODE, ("ride", "ride3h"), a.other_seconds, a.warmup, motions)
    floor_mem = floor_replay(bare_hud, DRAWING_MODE, a.warmup + a.ride_seconds, motions["ride"])
    floor_lat = {}
    if a.latency_frames > 0:
        floor_lat = {"10": floor_latency(bare_hud, a.damage, 10, a.latency_frames,
                                         ride["long_latency_10"]["motions_per_min"]),
                     "1": floor_latency(bare_hud, a.damage, 1, a.latency_frames_1,
                                        ride["long_latency_1"]["motions_per_min"])}
    return floor, other, floor_mem, floor_lat


def measure(a):
    """Every phase of the run, in turn: what they measured, as the figure table reads it."""
    m = types.SimpleNamespace(a=a, began=time.monotonic(), phases={}, failed=[])

    def lap(name):
        m.phases[name] = round(time.monotonic() - m.began - sum(m.phases.values()), 1)

    m.graph = graph_model_figures(a.web)
    lap("graph model")
    m.v_start, m.b_start = start_figures(a, a.velmor, a.bare, m.failed)
    lap("starts")
    m.v_rest, m.b_rest, m.b_call = rest_and_calls(a, a.velmor, a.bare, m.failed)
    lap("rest")
    m.ride = road_figures(a.velmor, a)
    lap("road")
    m.floor, m.other, m.floor_mem, m.floor_lat = drawing_floor(a, a.bare_hud, m.ride)
    lap("drawing floor")
    ride = m.ride
    m.fresh, m.long_, m.quiet = ride["fresh_4"], ride["long_4"], ride["quiet"]
    m.lat, m.lat1 = ride.get("long_latency_10", {}), ride.get("long_latency_1", {})
    m.replay, m.routes, m.kj, m.step = ride["replay"], ride["routes"], ride["kj"], ride["page_clock"]["step"]
    return m


# ---- the figures and the report

class Fig:
    """A figure of the JSON line: its key, its value from the measured run (`value(m)`, m as
    measure() returns it), and its digits in the report where a row shows it."""

    def __init__(self, key, value, digits=1):
        self.key, self.value, self.digits = key, value, digits


class Row:
    """A row of the report: its label, its target, the app's cell and the floor's (or the bare
    program's). Each is a text, a function of the measured run `m` (its figures in m.fig), a Fig
    (that figure, printed with its digits) or a tuple of these, printed " / " between them."""

    def __init__(self, label, target="-", app="-", floor="-"):
        self.cells = (label, target, app, floor)


def mib(kib):
    return None if kib is None else kib / 1024


def plus(v, d):
    return None if v is None else v + d


def twice(v):
    return None if v is None else 2 * v


def diff(x, y):
    return None if x is None or y is None else x - y


def val(get, digits=1):
    """A cell of a value that is no figure of the JSON line: `get(m)`, printed with `digits`."""
    return lambda m: fmt(get(m), digits)


def again(key, digits=1):
    """A cell of a figure that another row defines."""
    return lambda m: fmt(m.fig[key], digits)


def gap(key, less, digits=1):
    """A cell of one figure less another."""
    return lambda m: fmt(diff(m.fig[key], m.fig[less]), digits)


def route(size, window, key, scale=lambda v: v):
    """The value `key` of a route ride's window (route_figures()): `size` short, long or huge,
    `window` cpu or latency."""
    return lambda m: scale(m.routes[size][window][key])


def motions_of(get):
    """A cell of the HUD's motions a minute in the window `get(m)`."""
    return lambda m: motions_cell(get(m))


# The report in its order, each figure of the JSON line named once: in its row, or alone where
# the report shows it only in another row's target. The JSON line keeps this order.
REPORT = [
    Fig("drawing_mode", lambda m: DRAWING_MODE),
    Row("CPU, fresh ride at 4 samples/s, mean (% of a core)", "-",
        Fig("ride_cpu_fresh", lambda m: m.fresh["mean_pct"], 2),
        Fig("floor_cpu_fresh", lambda m: m.floor["ride"]["mean_pct"], 2)),
    Row("  highest 10 s", "-", Fig("ride_cpu_fresh_max10", lambda m: m.fresh["max10_pct"], 2),
        Fig("floor_cpu_fresh_max10", lambda m: m.floor["ride"]["max10_pct"], 2)),
    Row(MOTIONS_ROW, "-", motions_of(lambda m: m.fresh), motions_of(lambda m: m.floor["ride"])),
    Row("  above the floor (points)", "<= 1.5", gap("ride_cpu_fresh", "floor_cpu_fresh", 2)),
    Row("CPU, 3-hour sparkline at 4 samples/s, mean (% of a core)", "-",
        Fig("ride_cpu_3h", lambda m: m.long_["mean_pct"], 2),
        Fig("floor_cpu_3h", lambda m: m.floor["ride3h"]["mean_pct"], 2)),
    Row("  highest 10 s", "-", Fig("ride_cpu_3h_max10", lambda m: m.long_["max10_pct"], 2),
        Fig("floor_cpu_3h_max10", lambda m: m.floor["ride3h"]["max10_pct"], 2)),
    Row(MOTIONS_ROW, "-", motions_of(lambda m: m.long_), motions_of(lambda m: m.floor["ride3h"])),
    Row("  above the floor (points)", "<= 1.5", gap("ride_cpu_3h", "floor_cpu_3h", 2)),
    Row(f"  drawing floor in each mode ({DRAWING_MODE} / {OTHER_MODE}): fresh", "-", "-",
        (again("floor_cpu_fresh", 2), Fig("floor_cpu_fresh_other_mode", lambda m: m.other["ride"]["mean_pct"], 2))),
    Row(f"  drawing floor in each mode ({DRAWING_MODE} / {OTHER_MODE}): 3-hour", "-", "-",
        (again("floor_cpu_3h", 2), Fig("floor_cpu_3h_other_mode", lambda m: m.other["ride3h"]["mean_pct"], 2))),
    Row("  drawing floor, the clocks alone", "-", "-", val(lambda m: m.floor["clock"]["mean_pct"], 2)),
    Row("CPU of one poll (the 1 s poll's request), whole tree, phone quiet (ms)", "<= 5",
        Fig("poll_cpu_ms", lambda m: m.quiet["poll_cpu_ms"], 2)),
    Row("CPU of one bridge call page -> host -> page (ms)", "<= 0.15",
        Fig("bridge_call_cpu_ms", lambda m: m.quiet["bridge_call_cpu_ms"], 3),
        Fig("bare_call_cpu_ms", lambda m: m.b_call["call_cpu_ms"], 3)),
    Row("phone frame -> HUD painted, 10/s, 3-hour, p50 (ms)", "<= 11",
        Fig("latency_p50_ms", lambda m: m.lat.get("p50_ms")),
        Fig("floor_latency_p50_ms", lambda m: m.floor_lat.get("10", {}).get("p50_ms"))),
    Row("  p99 (ms)", "-", Fig("latency_p99_ms", lambda m: m.lat.get("p99_ms")),
        Fig("floor_latency_p99_ms", lambda m: m.floor_lat.get("10", {}).get("p99_ms"))),
    Row("  p99 - p50 (ms)", lambda m: f"<= {fmt(m.fig['frame_ms'])} (a frame)",
        gap("latency_p99_ms", "latency_p50_ms"), gap("floor_latency_p99_ms", "floor_latency_p50_ms")),
    Row(MOTIONS_ROW, "-", motions_of(lambda m: m.lat), motions_of(lambda m: m.floor_lat.get("10", {}))),
    Row("  the page's share: to the animation frame, p50 / p99 (ms)", "-",
        (Fig("latency_raf_p50_ms", lambda m: m.lat.get("raf_p50_ms")),
         Fig("latency_raf_p99_ms", lambda m: m.lat.get("raf_p99_ms")))),
    Row("phone frame -> HUD painted, 1/s, 3-hour, p50 (ms)", "<= 20",
        Fig("latency_p50_1fps_ms", lambda m: m.lat1.get("p50_ms")),
        Fig("floor_latency_p50_1fps_ms", lambda m: m.floor_lat.get("1", {}).get("p50_ms"))),
    Row("display frame period (ms)", "-", Fig("frame_ms", lambda m: m.ride["frame"]["mean_ms"], 2)),
    Row(lambda m: f"HUD update per snapshot, 3-hour, p99 (ms, page clock step {fmt(m.step, 2)})", "-",
        Fig("hud_update_p99_ms", lambda m: m.lat.get("hud_p99_ms"))),
    Row("  ride graph model alone, p99 (ms)", "-",
        val(lambda m: max((p99 for _, p99 in m.graph.values()), default=None), 2)),
    # Route rides: the 100,000-point route against the 12 km loop's 241 points, whose figures
    # other than its HUD update stand in the targets alone.
    Fig("route_short_latency_p50_ms", route("short", "latency", "p50_ms")),
    Fig("route_short_latency_p99_ms", route("short", "latency", "p99_ms")),
    Fig("route_short_cpu", route("short", "cpu", "mean_pct")),
    Fig("route_short_pss_mib", route("short", "cpu", "pss_kib", mib)),
    Row(lambda m: f"HUD update per snapshot, route of 100,000 points / 30 segments, p99 (ms, page clock step "
                  f"{fmt(m.step, 2)})",
        lambda m: f"<= {fmt(twice(m.fig['route_short_hud_p99_ms']))} (2 x the 241-point route's)",
        Fig("route_long_hud_p99_ms", route("long", "latency", "hud_p99_ms"))),
    Row("  the 241-point route's (ms)", "-", Fig("route_short_hud_p99_ms", route("short", "latency", "hud_p99_ms"))),
    Row("phone frame -> HUD painted, that route, 4/s, p50 (ms)",
        lambda m: f"<= {fmt(plus(m.fig['route_short_latency_p50_ms'], m.fig['frame_ms']))} "
                  f"(241 points: {fmt(m.fig['route_short_latency_p50_ms'])}, + a frame)",
        Fig("route_long_latency_p50_ms", route("long", "latency", "p50_ms"))),
    Row("  p99 (ms)",
        lambda m: f"<= {fmt(plus(m.fig['route_short_latency_p99_ms'], m.fig['frame_ms']))} "
                  f"(241 points: {fmt(m.fig['route_short_latency_p99_ms'])}, + a frame)",
        Fig("route_long_latency_p99_ms", route("long", "latency", "p99_ms"))),
    Row("CPU, that route at 4 samples/s, whole tree (% of a core)",
        lambda m: f"<= {fmt(plus(m.fig['route_short_cpu'], 3), 2)} "
                  f"(241 points: {fmt(m.fig['route_short_cpu'], 2)}, + 3)",
        Fig("route_long_cpu", route("long", "cpu", "mean_pct"), 2)),
    Row("PSS, that route (MiB)",
        lambda m: f"<= {fmt(plus(m.fig['route_short_pss_mib'], 100))} "
                  f"(241 points: {fmt(m.fig['route_short_pss_mib'])}, + 100)",
        Fig("route_long_pss_mib", route("long", "cpu", "pss_kib", mib))),
    Row("route of 300,000 points / 100 segments, 5 min: phone frame -> HUD painted, p99 (ms)", "<= 250",
        Fig("route_huge_latency_p99_ms", route("huge", "latency", "p99_ms"))),
    Row("  the pages' event loops, most late (ms)", "<= 100",
        Fig("route_huge_late_ms", lambda m: max(v["max"] for v in m.routes["huge"]["late_ms"].values()))),
    Row("  PSS (MiB)", lambda m: f"<= {fmt(plus(m.fig['route_short_pss_mib'], 300))} (241 points + 300)",
        Fig("route_huge_pss_mib", route("huge", "latency", "pss_kib", mib))),
    # The live kJ overlay against the same window of the workout without it.
    Fig("kj_off_cpu", lambda m: m.kj["kj_off"]["mean_pct"]),
    Row("CPU with the live kJ overlay on screen, workout at 4 samples/s (% of a core)",
        lambda m: f"<= {fmt(plus(m.fig['kj_off_cpu'], 2), 2)} (the same window without it: "
                  f"{fmt(m.fig['kj_off_cpu'], 2)}, + 2)",
        Fig("kj_cpu", lambda m: m.kj["kj"]["mean_pct"], 2)),
    Row("PSS, fresh ride (MiB)", "-", Fig("pss_fresh_mib", lambda m: mib(m.fresh["pss_kib"])),
        val(lambda m: mib(m.floor_mem["fresh"]["pss_kib"]))),
    Row(lambda m: f"PSS after the 3-hour ride, sparkline at {m.a.replay_speed:g}x (MiB; the floor's at "
                  f"{FLOOR_REPLAY_SPEED}x)",
        lambda m: f"<= {fmt(m.fig['pss_fresh_mib'] + 30)} (fresh + 30)",
        Fig("pss_3h_mib", lambda m: mib(m.replay["pss_kib"])), val(lambda m: mib(m.floor_mem["replay"]["pss_kib"]))),
    Row("  over the fresh ride (MiB)", "<= 30",
        Fig("pss_3h_over_fresh_mib", lambda m: mib(m.replay["pss_kib"] - m.fresh["pss_kib"])),
        Fig("floor_pss_3h_over_fresh_mib",
            lambda m: mib(m.floor_mem["replay"]["pss_kib"] - m.floor_mem["fresh"]["pss_kib"]))),
    Row("  growth over its last hour (MiB)", "flat",
        Fig("pss_3h_growth_mib", lambda m: mib(m.replay["growth_last_hour_kib"]))),
    Row("  anonymous part, fresh / after 3 hours / its growth over the last hour (MiB)", "-",
        (val(lambda m: mib(m.fresh["pss_anon_kib"])), val(lambda m: mib(m.replay["pss_anon_kib"])),
         val(lambda m: mib(m.replay["anon_growth_last_hour_kib"]))),
        (val(lambda m: mib(m.floor_mem["fresh"]["pss_anon_kib"])),
         val(lambda m: mib(m.floor_mem["replay"]["pss_anon_kib"])), "-")),
    # Most of it is the host's share of the drawing library's pool for sending pixels to the X
    # server (32 MiB, shared with the server): a frame takes a new block while the server still
    # reads the ones before, so a burst of frames touches the whole pool, and its pages stay.
    # The floor program's pool fills the same way under a burst of changes.
    Row("  shared-memory part, fresh / after 3 hours (MiB)", "-",
        (val(lambda m: mib(m.fresh["pss_shmem_kib"])), val(lambda m: mib(m.replay["pss_shmem_kib"]))),
        (val(lambda m: mib(m.floor_mem["fresh"]["pss_shmem_kib"])),
         val(lambda m: mib(m.floor_mem["replay"]["pss_shmem_kib"])))),
    Row("start to both pages loaded, settings shown (median ms)", "-",
        val(lambda m: sorted(m.v_start)[len(m.v_start) // 2] * 1000, 0),
        val(lambda m: sorted(m.b_start)[len(m.b_start) // 2] * 1000, 0)),
    Row("  ratio (median of each app start over the bare start after it)", "<= 1.15",
        Fig("start_ratio", lambda m: paired_ratio(m.v_start, m.b_start), 2)),
    Row("PSS at rest, both pages live (MiB)", "-", val(lambda m: mib(m.v_rest["pss_kib"])),
        val(lambda m: mib(m.b_rest["pss_kib"]))),
    Row("  anonymous part (MiB)", "-", val(lambda m: mib(m.v_rest["pss_anon_kib"])),
        val(lambda m: mib(m.b_rest["pss_anon_kib"]))),
    Row("  ratio", "<= 1.25", Fig("pss_rest_ratio", lambda m: m.v_rest["pss_kib"] / max(m.b_rest["pss_kib"], 1), 2)),
    Row("CPU at rest, HUD hidden, no ride (% of a core)", "<= 0.1", Fig("idle_cpu", lambda m: m.v_rest["cpu_pct"], 3),
        val(lambda m: m.b_rest["cpu_pct"], 3)),
]


def report_figures(entries):
    """The Figs of `entries` (REPORT's rows and lone figures), in order."""
    for e in entries:
        if isinstance(e, Fig):
            yield e
        elif isinstance(e, tuple):
            yield from report_figures(e)
        elif isinstance(e, Row):
            yield from report_figures(e.cells)


def figures(m):
    """The JSON line's figures of the measured run `m`, keyed, in REPORT's order."""
    out = {}
    for f in report_figures(REPORT):
        assert f.key not in out, f"{f.key} named twice"
        out[f.key] = f.value(m)
    return out


def cell(c, m):
    """The text of a Row's cell `c` for the measured run `m`."""
    if isinstance(c, Fig):
        return fmt(m.fig[c.key], c.digits)
    if isinstance(c, tuple):
        return " / ".join(cell(x, m) for x in c)
    return c(m) if callable(c) else c


def report_rows(m):
    """The report's rows of the measured run `m` (its figures in m.fig): (label, target, measured,
    floor or bare)."""
    return [tuple(cell(c, m) for c in e.cells) for e in REPORT if isinstance(e, Row)]


def print_cpu_breakdown(m):
    print()
    print("where the CPU went (% of a core over each window; threads grouped by process and name):")
    for name, w in (("fresh ride", m.fresh), ("3-hour ride", m.long_), ("route, 241 points", m.routes["short"]["cpu"]),
                    ("route, 100,000 points", m.routes["long"]["cpu"]), ("live kJ overlay", m.kj["kj"]),
                    ("  its window without it", m.kj["kj_off"]), (f"floor, {DRAWING_MODE}", m.floor["ride"]),
                    (f"floor 3-hour, {DRAWING_MODE}", m.floor["ride3h"]), (f"floor, {OTHER_MODE}", m.other["ride"]),
                    (f"floor 3-hour, {OTHER_MODE}", m.other["ride3h"])):
        top = [(k, v) for k, v in w["by_thread_pct"].items() if v >= 0.1][:9]
        print(f"  {name}: " + ", ".join(f"{k} {v:.1f}" for k, v in top))


def print_latency_table(m):
    print()
    head = ("phone frame -> HUD painted", "frames", "unseen", "p50 ms", "p99 ms", "max ms", "frame p50",
            "frame p99", "HUD p99", "clock +-ms", "CPU %", "PSS MiB")
    names = {"long_latency_10": "3-hour sparkline, 10 frames/s", "long_latency_1": "3-hour sparkline, 1 frame/s",
             "route_short": "route, 241 points, 4 frames/s", "route_long": "route, 100,000 points, 4 frames/s",
             "route_huge": "route, 300,000 points, 4 frames/s"}
    windows = {**m.ride, **{f"route_{k}": w["latency"] for k, w in m.routes.items()}}
    out = []
    for key, name in names.items():
        f = windows.get(key)
        if f:
            out.append((name, f"{f['painted']}/{f['sent']}", f["never_shown"], fmt(f["p50_ms"]), fmt(f["p99_ms"]),
                        fmt(f["max_ms"]),
                        fmt(f["raf_p50_ms"]), fmt(f["raf_p99_ms"]), fmt(f["hud_p99_ms"]),
                        fmt(f["page_clock_spread_ms"] / 2), fmt(f["cpu_pct"], 2), fmt(f["pss_kib"] / 1024)))
    if out:
        table(head, out)
        print("frames: the power tile's texts taken and their pixels seen, of the frames sent; unseen: of those, "
              "texts never painted (a later one was painted first; counted to that paint); frame p50/p99: to the "
              "animation frame after the snapshot (the page's share), its clock carried over within +-ms; HUD p99: "
              "the HUD's update per snapshot (page clock)")


def details(m):
    """The run's details for the JSON line before the figures' (the 3-hour replay's PSS samples left out)."""
    return {"start_ms": [round(x * 1000) for x in m.v_start],
            "bare_start_ms": [round(x * 1000) for x in m.b_start],
            "rest": m.v_rest, "bare_rest": m.b_rest, "bare_calls": m.b_call,
            "replay": {k: v for k, v in m.replay.items() if k != "samples"},
            "drawing_floor": {DRAWING_MODE: m.floor, OTHER_MODE: m.other}, "floor_latency": m.floor_lat,
            "floor_replay": m.floor_mem,
            "ride": {k: v for k, v in m.ride.items() if k != "replay"},
            "graph_model_ms": {k: {"median": med, "p99": p} for k, (med, p) in m.graph.items()},
            "start_failures": m.failed, "phase_seconds": m.phases, "bench_seconds": time.monotonic() - m.began}


def rounded(v):
    if isinstance(v, float):
        return None if math.isnan(v) else round(v, 3)
    if isinstance(v, dict):
        return {k: rounded(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [rounded(x) for x in v]
    return v


def parse_args():
    ap = argparse.ArgumentParser()
    # The test executable (it has the automation socket the figures are read through).
    ap.add_argument("--velmor", default=os.environ.get("VELMOR_BIN"), help="default: $VELMOR_BIN")
    ap.add_argument("--bare", required=True)
    ap.add_argument("--bare-hud", required=True, help="the drawing floor's program (bench_bare_hud)")
    ap.add_argument("--damage", required=True, help="the damage client (bench_damage)")
    # A start moves by 50-100 ms from one to the next here, and the machine's pace drifts by as
    # much within a minute; see paired_ratio() for how the pairs are read.
    ap.add_argument("--runs", type=int, default=11, help="starts of each program, alternating")
    ap.add_argument("--settle", type=float, default=20.0,
                    help="seconds after the start before the rest figures (the start-up tail)")
    ap.add_argument("--idle-seconds", type=float, default=60.0)
    ap.add_argument("--ride-seconds", type=float, default=60.0, help="seconds of a ride CPU window")
    ap.add_argument("--warmup", type=float, default=5.0, help="seconds before each ride CPU window")
    ap.add_argument("--poll-seconds", type=float, default=20.0,
                    help="seconds of each quiet-phone window (polls on, polls off)")
    ap.add_argument("--bridge-seconds", type=float, default=5.0)
    ap.add_argument("--clock-seconds", type=float, default=10.0,
                    help="seconds of the drawing floor's window with the clocks alone")
    ap.add_argument("--other-seconds", type=float, default=20.0,
                    help="seconds of each window of the drawing floor in the other mode")
    ap.add_argument("--replay-speed", type=float, default=50.0,
                    help="times real time the 3-hour sparkline is built at")
    ap.add_argument("--latency-frames", type=int, default=600,
                    help="phone frames of the 10 frames/s latency figure (0: no latency figures)")
    ap.add_argument("--latency-frames-1", type=int, default=30, help="phone frames of the 1 frame/s figure")
    ap.add_argument("--kj-seconds", type=float, default=50.0,
                    help="seconds of each window over the live kJ overlay (on, then off)")
    ap.add_argument("--route-seconds", type=float, default=40.0,
                    help="seconds of each route ride's CPU window and of its 4 frames/s latency window")
    ap.add_argument("--huge-seconds", type=float, default=300.0,
                    help="seconds of the 300,000-point route's window")
    ap.add_argument("--web", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"),
                    help="the pages' folder, for the graph bench")
    a = ap.parse_args()
    if not a.velmor:
        ap.error("name the test executable: --velmor or VELMOR_BIN")
    for k in ("velmor", "bare", "bare_hud", "damage"):
        setattr(a, k, os.path.abspath(getattr(a, k)))
    return a


def main():
    a = parse_args()
    if not procfs.thread_ns([os.getpid()]).get((os.getpid(), os.getpid())):
        sys.exit("bench: this kernel reports no run time in /proc/PID/task/TID/schedstat")
    m = measure(a)
    m.fig = figures(m)
    print_clocks(a, m.ride.get("page_clock"))
    print()
    table(("figure", "target", "measured", "floor / bare"), report_rows(m))
    print_cpu_breakdown(m)
    print_latency_table(m)
    print(json.dumps(rounded(details(m))))
    print(json.dumps(rounded(m.fig)))


if __name__ == "__main__":
    main()
