#!/usr/bin/env python3
"""Where the time goes: the profiling runs behind `make bench`'s figures.

  start  exec to both pages loaded and the settings window shown, step by step, for the app and
         the bare program, from a preloaded tracer (bench/trace-shim.c) and the pages' own timing
         entries; once with the benchmark's 5 ms polling of the automation socket and once with
         250 ms polls, so the cost of the measurement itself shows.
  rest   memory (PSS) and CPU of every process of each tree at rest, and the wake-ups per thread.
  ride   snapshots from the settings page to the HUD at a given rate, sparkline length and plan
         size; per snapshot the time of each step in the pages (build, stringify, parse, render,
         next frame, frame done) and the latency emit -> next animation frame after the commit;
         the CPU per process and per thread; optionally a perf profile of host and web process.
  quiet  a signed-in workout ride on the road (the local service and the phone simulator), then
         one thing taken away at a time: the phone's frames, the HUD page's drawing, the poll
         timer, the phone link, the HUD window; the CPU per process and thread at each step, so
         what a ride costs when no sample arrives splits into its sources.
  timeline  the CPU of one start that `start --perf-dir` recorded, by process and library.

Run inside scripts/test-env, with the test executable (it has the automation socket), bench_bare
and bench_trace_shim built:
  scripts/test-env -- python3 bench/profile.py start --velmor build/release/velmor-test \\
      --bare build/release/bench/bench_bare --shim build/release/bench/libbench_trace_shim.so
Prints tables; the last line of each command is one JSON object. Asserts nothing. On a shared,
loaded machine wall times vary by a factor of two between runs: compare the app with the bare
program of the same run, and prefer the CPU times (schedstat) the tables print beside them.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import procfs  # noqa: E402
import run as bench_run  # noqa: E402


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def spread(xs):
    xs = sorted(x for x in xs if x is not None)
    return (xs[0], xs[-1]) if xs else (None, None)


def pct(xs, q):
    xs = sorted(x for x in xs if x is not None)
    if not xs:
        return None
    return xs[min(len(xs) - 1, max(0, int(round(q * len(xs) + 0.5)) - 1))]


def fmt(v, digits=1):
    return "-" if v is None else f"{v:.{digits}f}"


def table(rows, header):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    out = ["  ".join(str(h).ljust(widths[i]) if i == 0 else str(h).rjust(widths[i])
                     for i, h in enumerate(header))]
    for r in rows:
        out.append("  ".join(str(c).ljust(widths[i]) if i == 0 else str(c).rjust(widths[i])
                             for i, c in enumerate(r)))
    print("\n".join(out))


# ---------------------------------------------------------------------------------------------
# processes


def tree_schedstat(root):
    """{process name: (ms on a CPU, ms waiting on a run queue)} of a tree, read now."""
    out = {}
    for p in procfs.tree(root):
        st = procfs.process_schedstat(p)
        if st:
            name = procfs.proc_name(p)
            prev = out.get(name, (0.0, 0.0))
            out[name] = (prev[0] + st[0] / 1e6, prev[1] + st[1] / 1e6)
    return out


def sample_tree(root, seconds):
    """CPU % and wake-ups per second of every thread of the tree over `seconds`."""
    pids = procfs.tree(root)
    before = {p: procfs.threads(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    dt = time.monotonic() - t0
    result = []
    for p in pids:
        after = procfs.threads(p)
        process = procfs.proc_name(p)
        for tid, (name, ns, vol, invol) in after.items():
            b = before.get(p, {}).get(tid, (name, 0, 0, 0))  # born in the window: all of it
            result.append({
                "pid": p, "process": process, "tid": tid, "thread": name,
                "cpu": 100.0 * (ns - b[1]) / 1e9 / dt,
                "wakeups": (vol - b[2]) / dt, "preempted": (invol - b[3]) / dt,
            })
    return result


def by_process(rows):
    out = {}
    for r in rows:
        k = (r["pid"], r["process"])
        o = out.setdefault(k, {"cpu": 0.0, "wakeups": 0.0})
        o["cpu"] += r["cpu"]
        o["wakeups"] += r["wakeups"]
    return out


# ---------------------------------------------------------------------------------------------
# start


PAGE_ENTRIES = """
const nav = performance.getEntriesByType('navigation')[0];
const pick = (e, keys) => Object.fromEntries(keys.map(k => [k, e[k]]));
return {
  timeOrigin: performance.timeOrigin,
  now: performance.now(),
  nav: nav ? pick(nav, ['fetchStart', 'requestStart', 'responseStart', 'responseEnd', 'domInteractive',
    'domContentLoadedEventStart', 'domContentLoadedEventEnd', 'domComplete', 'loadEventStart',
    'loadEventEnd']) : null,
  resources: performance.getEntriesByType('resource').map(e => pick(e, ['name', 'initiatorType',
    'startTime', 'responseStart', 'responseEnd', 'duration', 'decodedBodySize'])),
  paint: performance.getEntriesByType('paint').map(e => pick(e, ['name', 'startTime'])),
  marks: performance.getEntriesByType('mark').map(e => pick(e, ['name', 'startTime'])),
  fonts: Array.from(document.fonts || []).map(f => [f.family, f.weight, f.status]),
};
"""


def read_trace(path):
    events = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 3)
                if len(parts) < 3:
                    continue
                events.append((int(parts[0]), int(parts[1]), parts[2], parts[3] if len(parts) > 3 else ""))
    except OSError:
        pass
    return events


class Trace:
    def __init__(self, events, t0_ns):
        self.events = events
        self.t0 = t0_ns
        self.procs = {}  # pid -> (exe, mono_ns, realtime_ns)
        for ns, pid, ev, detail in events:
            if ev == "exec":
                exe, _, rt = detail.partition(" realtime_ns=")
                self.procs.setdefault(pid, (os.path.basename(exe), ns, int(rt or 0)))
        self.host = min(self.procs, key=lambda p: self.procs[p][1]) if self.procs else None

    def ms(self, ns):
        return None if ns is None else (ns - self.t0) / 1e6

    def first(self, ev, pid=None, detail=None):
        for ns, p, e, d in self.events:
            if e == ev and (pid is None or p == pid) and (detail is None or d.startswith(detail)):
                return ns
        return None

    def all(self, ev, pid=None):
        return [(ns, d) for ns, p, e, d in self.events if e == ev and (pid is None or p == pid)]

    def exec_of(self, name):
        for pid, (exe, ns, _) in self.procs.items():
            if exe == name:
                return ns
        return None

    def epoch_ms_to_ns(self, epoch_ms):
        """A page time (timeOrigin + t, epoch ms) on the monotonic axis of the trace."""
        exe, mono, rt = self.procs[self.host]
        return int(epoch_ms * 1e6 - rt + mono)


def perf_record_all(path):
    """A system-wide perf record on CLOCK_MONOTONIC (the trace's axis) until stopped; or None."""
    if not path:
        return None
    return subprocess.Popen(["perf", "record", "-q", "-a", "-k", "mono", "-F", "1000", "-g", "-o", path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def perf_stop(p):
    if p:
        p.send_signal(signal.SIGINT)
        p.wait(60)


def run_app_start(binary, shim, poll_ms, tmp, cache, perf_path=None):
    trace_path = os.path.join(tmp, "trace.log")
    if os.path.exists(trace_path):
        os.unlink(trace_path)
    env = {"VELMOR_TRACE_FILE": trace_path}
    if shim:
        env["LD_PRELOAD"] = shim
    if cache:
        env["XDG_CACHE_HOME"] = cache
    recorder = perf_record_all(perf_path)
    if recorder:
        time.sleep(1.0)
    t0 = time.monotonic_ns()
    app = harness.App(binary=binary, extra_env=env)
    app.connect(timeout=60)
    t_conn = time.monotonic_ns()
    polls = 0
    requests = []  # (what, asked ns, answered ns, answer)

    def timed(what, fn):
        t = time.monotonic_ns()
        v = fn()
        requests.append((what, t, time.monotonic_ns(), bool(v)))
        return v

    def loaded():
        nonlocal polls
        polls += 1
        w = timed("windows", app.windows)
        if not w.get("settings", {}).get("visible"):
            return False
        for label in ("settings", "hud"):
            if not timed(label, lambda: app.eval(
                    label, "return document.readyState === 'complete' && !!document.querySelector('#root *')")):
                return False
        return True
    harness.wait_until(loaded, 60, interval=poll_ms / 1000.0, what="app loaded")
    t_seen = time.monotonic_ns()
    sched = tree_schedstat(app.proc.pid)
    time.sleep(0.3)  # let the first paints land before reading the entries
    pages = {}
    for label in ("settings", "hud"):
        before = time.monotonic_ns()
        pages[label] = app.eval(label, PAGE_ENTRIES)
        pages[label]["asked_ns"] = (before, time.monotonic_ns())
    wins = app.windows()
    perf_stop(recorder)
    if perf_path:
        shutil.copy(trace_path, perf_path + ".trace")
        with open(perf_path + ".t0", "w") as f:
            f.write(str(t0))
    pids = procfs.tree(app.proc.pid)
    names = {p: procfs.proc_name(p) for p in pids}
    app.stop()
    shutil.rmtree(app.dir, ignore_errors=True)
    tr = Trace(read_trace(trace_path), t0)
    r = analyse_app(tr, pages, wins, t_conn, t_seen, polls, names)
    r["sched"] = sched
    r["poll_requests"] = [(w, tr.ms(a), tr.ms(b), v) for w, a, b, v in requests]
    return r


def host_timeline(tr, r):
    """Window builds, views in place and the spawns of WebKit's processes, in both programs."""
    h = tr.host
    for i, (ns, d) in enumerate(tr.all("window_new", h)[:2]):
        r[f"window{i + 1}_at"] = tr.ms(ns)
    for i, (ns, d) in enumerate(tr.all("view_bridge", h)[:2]):
        r[f"view{i + 1}_at"] = tr.ms(ns)
    for proc in ("WebKitWebProcess", "WebKitNetworkProcess"):
        b = tr.first("spawn.begin", h, proc)
        e = tr.first("spawn.end", h, proc)
        r[f"spawn_{proc}_at"] = tr.ms(b)
        r[f"spawn_{proc}"] = (e - b) / 1e6 if b and e else None


def analyse_app(tr, pages, wins, t_conn, t_seen, polls, names):
    h = tr.host
    r = {"polls": polls, "processes": sorted(set(names.values()))}
    host_timeline(tr, r)
    r["exec"] = tr.ms(tr.procs[h][1]) if h else None
    ctx_b, ctx_e = tr.first("thread.create", h), tr.first("thread.end", h)
    r["context_thread"] = (ctx_e - ctx_b) / 1e6 if ctx_b and ctx_e else None
    for step in ("gtk_init", "gtk_application_new", "g_application_register", "web_context_new",
                 "tray_new", "tray_menu", "tray_status"):
        b, e = tr.first(step + ".begin", h), tr.first(step + ".end", h)
        r[step] = (e - b) / 1e6 if b and e else None
        r[step + "_at"] = tr.ms(b)
    r["app_run_at"] = tr.ms(tr.first("g_application_run", h))
    r["load_hud_at"] = tr.ms(tr.first("load_uri", h, "app://localhost/hud"))
    r["load_settings_at"] = tr.ms(tr.first("load_uri", h, "app://localhost/settings"))
    r["web_process_at"] = tr.ms(tr.exec_of("WebKitWebProcess"))
    r["network_process_at"] = tr.ms(tr.exec_of("WebKitNetworkProcess"))
    # scheme requests on the main thread, with their Brotli decompressions
    begins = {}
    requests = []
    brotli = tr.all("brotli", h)
    for ns, p, ev, d in tr.events:
        if p != h:
            continue
        if ev == "scheme.begin":
            begins[d] = ns
        elif ev == "scheme.end" and d in begins:
            b = begins.pop(d)
            dec = [(int(x.split()[0]), int(x.split()[1])) for t, x in brotli if b <= t <= ns]
            requests.append({"path": d, "at": tr.ms(b), "ms": (ns - b) / 1e6,
                             "brotli_ms": sum(x[0] for x in dec) / 1e6,
                             "bytes": sum(x[1] for x in dec)})
    r["requests"] = requests
    r["scheme_total_ms"] = sum(q["ms"] for q in requests)
    r["brotli_total_ms"] = sum(q["brotli_ms"] for q in requests)
    # page milestones
    for label, pg in pages.items():
        if not pg or not pg.get("nav"):
            continue
        to = pg["timeOrigin"]

        def at(t):
            return tr.ms(tr.epoch_ms_to_ns(to + t)) if t is not None else None
        n = pg["nav"]
        # The page's clock on the trace's axis must fall inside the eval that read it.
        now_ns = tr.epoch_ms_to_ns(to + pg["now"])
        asked = pg.get("asked_ns", (now_ns, now_ns))
        r.setdefault("clock_check_ms", {})[label] = ((now_ns - asked[0]) / 1e6, (asked[1] - now_ns) / 1e6)
        r[label] = {
            "origin": at(0), "fetch": at(n["fetchStart"]), "response_end": at(n["responseEnd"]),
            "dom_interactive": at(n["domInteractive"]), "dcl": at(n["domContentLoadedEventEnd"]),
            "load_end": at(n["loadEventEnd"]),
            "resources": [{"name": x["name"].rsplit("/", 1)[-1], "start": at(x["startTime"]),
                           "end": at(x["responseEnd"]), "ms": x["duration"]} for x in pg["resources"]],
            "paint": {x["name"]: at(x["startTime"]) for x in pg["paint"]},
            "fonts": pg["fonts"],
        }
    # the settings window's first MapNotify
    xid = wins.get("settings", {}).get("xid")
    r["settings_map_at"] = tr.ms(tr.first("map", h, hex(xid))) if xid else None
    ends = [r.get(lb, {}).get("load_end") for lb in ("settings", "hud")] + [r["settings_map_at"]]
    r["ready_true"] = max(ends) if all(e is not None for e in ends) else None
    r["socket_connected"] = tr.ms(t_conn)
    r["ready_seen"] = tr.ms(t_seen)
    calls = [ns for ns, d in tr.all("call_js", h)]
    r["evals_before_seen"] = sum(1 for ns in calls if ns <= t_seen)
    return r


def run_bare_start(binary, shim, tmp, cache, perf_path=None):
    trace_path = os.path.join(tmp, "trace-bare.log")
    if os.path.exists(trace_path):
        os.unlink(trace_path)
    env = dict(os.environ, VELMOR_TRACE_FILE=trace_path)
    fresh = None
    if cache:
        env["XDG_CACHE_HOME"] = cache
    else:
        fresh = tempfile.mkdtemp(prefix="bare-cache-", dir=tmp)
        env["XDG_CACHE_HOME"] = fresh
    if shim:
        env["LD_PRELOAD"] = shim
    recorder = perf_record_all(perf_path)
    if recorder:
        time.sleep(1.0)
    t0 = time.monotonic_ns()
    proc = subprocess.Popen([binary, "--accel", bench_run.DRAWING_MODE], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            start_new_session=True, env=env)
    line = proc.stdout.readline()
    t_seen = time.monotonic_ns()
    if line.split()[:1] != ["ready"]:  # "ready <the load's monotonic time>"
        raise RuntimeError("bare program did not get ready")
    sched = tree_schedstat(proc.pid)
    time.sleep(0.3)
    perf_stop(recorder)
    if perf_path:
        shutil.copy(trace_path, perf_path + ".trace")
        with open(perf_path + ".t0", "w") as f:
            f.write(str(t0))
    names = {p: procfs.proc_name(p) for p in procfs.tree(proc.pid)}
    bench_run.stop_proc(proc)
    if fresh:
        shutil.rmtree(fresh, ignore_errors=True)
    tr = Trace(read_trace(trace_path), t0)
    h = tr.host
    r = {"processes": sorted(set(names.values()))}
    host_timeline(tr, r)
    r["exec"] = tr.ms(tr.procs[h][1]) if h else None
    for step in ("gtk_init", "web_context_new"):
        b, e = tr.first(step + ".begin", h), tr.first(step + ".end", h)
        r[step] = (e - b) / 1e6 if b and e else None
        r[step + "_at"] = tr.ms(b)
    loads = tr.all("load_html", h)
    r["load_first_at"] = tr.ms(loads[0][0]) if loads else None
    r["web_process_at"] = tr.ms(tr.exec_of("WebKitWebProcess"))
    r["network_process_at"] = tr.ms(tr.exec_of("WebKitNetworkProcess"))
    maps = tr.all("map", h)
    r["first_map_at"] = tr.ms(maps[0][0]) if maps else None
    r["ready_seen"] = tr.ms(t_seen)
    r["sched"] = sched
    return r


def cmd_start(a):
    tmp = tempfile.mkdtemp(prefix="velmor-profile-", dir=os.environ.get("TEST_ENV_ROOT"))
    modes = [("bench", a.poll_ms), ("quiet", a.quiet_poll_ms)]
    runs = {m: [] for m, _ in modes}
    bare = []
    # "shared": one cache directory (Mesa's shader cache, fontconfig's) for every start of both
    # programs, warmed by a start of each that is not counted; "fresh": a new one for every start.
    cache = None
    if a.cache == "shared":
        cache = os.path.join(tmp, "cache")
        os.makedirs(cache, exist_ok=True)
        run_app_start(a.velmor, a.shim, a.poll_ms, tmp, cache)
        run_bare_start(a.bare, a.shim, tmp, cache)
    if a.perf_dir:
        os.makedirs(a.perf_dir, exist_ok=True)
    for i in range(a.runs):
        for m, poll in modes:
            perf = os.path.join(a.perf_dir, f"app-{m}-{i}.data") if a.perf_dir else None
            runs[m].append(run_app_start(a.velmor, a.shim, poll, tmp, cache, perf))
            perf = os.path.join(a.perf_dir, f"bare-{m}-{i}.data") if a.perf_dir else None
            bare.append(run_bare_start(a.bare, a.shim, tmp, cache, perf))
    shutil.rmtree(tmp, ignore_errors=True)

    def col(rs, key, sub=None):
        return [((x.get(key) or {}).get(sub) if sub else x.get(key)) for x in rs]

    b5, q = runs["bench"], runs["quiet"]
    print(f"start, {a.runs} runs each, {a.cache} cache directories (ms since the program's exec was asked for; median [min-max])")
    rows = []

    def row(name, vals_app, vals_quiet=None, vals_bare=None):
        def cell(v):
            if not v or med(v) is None:
                return "-"
            lo, hi = spread(v)
            return f"{med(v):.1f} [{lo:.0f}-{hi:.0f}]"
        rows.append((name, cell(vals_app), cell(vals_quiet), cell(vals_bare)))
    row("exec + dynamic linking (tracer loaded)", col(b5, "exec"), col(q, "exec"), col(bare, "exec"))
    row("context thread (duration)", col(b5, "context_thread"), col(q, "context_thread"))
    row("gtk_init (duration)", col(b5, "gtk_init"), col(q, "gtk_init"), col(bare, "gtk_init"))
    row("GApplication register on D-Bus (duration)", col(b5, "g_application_register"),
        col(q, "g_application_register"))
    row("web context created (at)", col(b5, "web_context_new_at"), col(q, "web_context_new_at"),
        col(bare, "web_context_new_at"))
    row("web context (duration)", col(b5, "web_context_new"), col(q, "web_context_new"),
        col(bare, "web_context_new"))
    row("tray: indicator new (duration)", col(b5, "tray_new"), col(q, "tray_new"))
    row("tray: set menu (duration)", col(b5, "tray_menu"), col(q, "tray_menu"))
    row("tray: set status (duration)", col(b5, "tray_status"), col(q, "tray_status"))
    row("first window build starts (at)", col(b5, "window1_at"), col(q, "window1_at"), col(bare, "window1_at"))
    row("first view in place (at)", col(b5, "view1_at"), col(q, "view1_at"))
    row("web process spawn asked (at)", col(b5, "spawn_WebKitWebProcess_at"), col(q, "spawn_WebKitWebProcess_at"),
        col(bare, "spawn_WebKitWebProcess_at"))
    row("web process spawn call (duration)", col(b5, "spawn_WebKitWebProcess"), col(q, "spawn_WebKitWebProcess"),
        col(bare, "spawn_WebKitWebProcess"))
    row("network process spawn asked (at)", col(b5, "spawn_WebKitNetworkProcess_at"),
        col(q, "spawn_WebKitNetworkProcess_at"), col(bare, "spawn_WebKitNetworkProcess_at"))
    row("second window build starts (at)", col(b5, "window2_at"), col(q, "window2_at"), col(bare, "window2_at"))
    row("second view in place (at)", col(b5, "view2_at"), col(q, "view2_at"))
    row("HUD view load asked (at)", col(b5, "load_hud_at"), col(q, "load_hud_at"), col(bare, "load_first_at"))
    row("settings view load asked (at)", col(b5, "load_settings_at"), col(q, "load_settings_at"))
    row("web process exec (at)", col(b5, "web_process_at"), col(q, "web_process_at"), col(bare, "web_process_at"))
    row("network process exec (at)", col(b5, "network_process_at"), col(q, "network_process_at"),
        col(bare, "network_process_at"))
    for label in ("hud", "settings"):
        for k, name in (("fetch", "navigation fetch start"), ("response_end", "document received"),
                        ("dom_interactive", "DOM interactive"), ("dcl", "DOMContentLoaded end (script run)"),
                        ("load_end", "load event end")):
            row(f"{label}: {name} (at)", col(b5, label, k), col(q, label, k))
        row(f"{label}: first paint (at)",
            [((x.get(label) or {}).get("paint") or {}).get("first-contentful-paint") for x in b5],
            [((x.get(label) or {}).get("paint") or {}).get("first-contentful-paint") for x in q])
    row("settings window mapped (at)", col(b5, "settings_map_at"), col(q, "settings_map_at"),
        col(bare, "first_map_at"))
    row("both loaded + shown, from the trace (at)", col(b5, "ready_true"), col(q, "ready_true"))
    row("automation socket connected (at)", col(b5, "socket_connected"), col(q, "socket_connected"))
    row("loaded + shown, as the poller saw it (at)", col(b5, "ready_seen"), col(q, "ready_seen"),
        col(bare, "ready_seen"))
    row("scheme handler, all requests (ms on the main thread)", col(b5, "scheme_total_ms"),
        col(q, "scheme_total_ms"))
    row("of it Brotli decompression (ms)", col(b5, "brotli_total_ms"), col(q, "brotli_total_ms"))
    row("script calls into pages until seen", col(b5, "evals_before_seen"), col(q, "evals_before_seen"))
    for proc in ("host", "WebKitWebProcess", "WebKitNetworkProcess"):
        def sc(rs, i):
            out = []
            for x in rs:
                sch = x.get("sched") or {}
                key = procfs.comm_of(proc) if proc != "host" else next(
                    (k for k in sch if not k.startswith("WebKit")), None)
                out.append(sch.get(key, (None, None))[i] if key else None)
            return out
        row(f"{proc}: CPU time until seen (ms)", sc(b5, 0), sc(q, 0), sc(bare, 0))
        row(f"{proc}: waiting for a CPU until seen (ms)", sc(b5, 1), sc(q, 1), sc(bare, 1))
    table(rows, ("step", f"app, {a.poll_ms:g} ms polls", f"app, {a.quiet_poll_ms:g} ms polls", "bare"))

    # per-asset detail: median over all app runs
    per = {}
    for x in b5 + q:
        for req in x["requests"]:
            per.setdefault(req["path"], []).append(req)
    print()
    rows = []
    for path, rs in sorted(per.items(), key=lambda kv: med([r["at"] for r in kv[1]])):
        rows.append((path, f"{len(rs) / (2 * a.runs):.1f}", f"{med([r['at'] for r in rs]):.1f}",
                     f"{med([r['ms'] for r in rs]):.2f}", f"{med([r['brotli_ms'] for r in rs]):.2f}",
                     f"{med([r['bytes'] for r in rs]) / 1024:.1f}"))
    table(rows, ("scheme request", "per start", "at (ms)", "handler (ms)", "brotli (ms)", "KiB out"))
    fonts = next((x.get("settings", {}).get("fonts") for x in b5 if x.get("settings")), None)
    print("settings page fonts:", fonts)
    print("app processes:", b5[0]["processes"], " bare processes:", bare[0]["processes"])
    print(json.dumps({"app_bench": b5, "app_quiet": q, "bare": bare}))


# ---------------------------------------------------------------------------------------------
# rest


def start_quiet(binary, extra_env=None):
    """Starts the app and waits for loaded + shown with slow polls (the socket stays mostly idle)."""
    app = harness.App(binary=binary, extra_env=extra_env)
    app.connect(timeout=60)

    def loaded():
        w = app.windows()
        if not w.get("settings", {}).get("visible"):
            return False
        return all(app.eval(lb, "return document.readyState === 'complete' && !!document.querySelector('#root *')")
                   for lb in ("settings", "hud"))
    harness.wait_until(loaded, 60, interval=0.25, what="app loaded")
    return app


def strace_counts(pids, seconds):
    """strace -c -f of each process for the same `seconds`: {pid: {syscall: calls}}."""
    runs = {}
    for pid in pids:
        out = tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt", delete=False)
        out.close()
        runs[pid] = (out.name, subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out.name, "-p", str(pid)],
                                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
    time.sleep(seconds)
    result = {}
    for pid, (path, p) in runs.items():
        p.send_signal(signal.SIGINT)
        err = p.communicate(timeout=20)[1]
        counts = {}
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                    try:
                        counts[parts[-1]] = int(parts[3])
                    except ValueError:
                        pass
        if not counts and err.strip():
            counts["(strace: " + err.strip().splitlines()[-1][:80] + ")"] = 0
        os.unlink(path)
        result[pid] = counts
    return result


def print_tree_sample(title, rows, pss, min_cpu=0.001, min_wake=0.1):
    print(title)
    rs = []
    for (pid, name), o in sorted(by_process(rows).items(), key=lambda kv: -kv[1]["cpu"]):
        m = pss.get(pid, {})
        rs.append((f"{name} ({pid})", f"{m.get('Pss', 0) / 1024:.1f}", f"{m.get('Pss_Anon', 0) / 1024:.1f}",
                   f"{m.get('Pss_File', 0) / 1024:.1f}", f"{m.get('Rss', 0) / 1024:.1f}", f"{o['cpu']:.3f}",
                   f"{o['wakeups']:.1f}"))
    # PSS of shared library pages depends on whatever else maps them on the machine (the other
    # program of the run, other WebKit programs); the anonymous part is the program's own.
    table(rs, ("process", "PSS MiB", "of it anon", "of it file", "RSS MiB", "CPU %", "wake-ups/s"))
    rs = [(f"{r['process']}/{r['thread']} ({r['tid']})", f"{r['cpu']:.3f}", f"{r['wakeups']:.1f}",
           f"{r['preempted']:.1f}")
          for r in sorted(rows, key=lambda r: (-r["wakeups"], -r["cpu"]))
          if r["cpu"] > min_cpu or r["wakeups"] >= min_wake]
    if rs:
        table(rs, ("thread", "CPU %", "wake-ups/s", "preempted/s"))


def cmd_rest(a):
    results = {}
    app = start_quiet(a.velmor)
    proc, _ = bench_run.start_bare(a.bare)
    time.sleep(a.settle)
    for name, root in (("app", app.proc.pid), ("bare", proc.pid)):
        pids = procfs.tree(root)
        pss = {p: procfs.smaps_rollup(p) for p in pids}
        rows = sample_tree(root, a.seconds)
        print_tree_sample(f"\n{name} at rest, HUD hidden, {a.seconds:g} s:", rows, pss)
        total_pss = sum(v.get("Pss", 0) for v in pss.values()) / 1024
        total_anon = sum(v.get("Pss_Anon", 0) for v in pss.values()) / 1024
        total_cpu = sum(r["cpu"] for r in rows)
        print(f"{name}: whole tree PSS {total_pss:.1f} MiB (anonymous {total_anon:.1f}), "
              f"CPU {total_cpu:.3f} % of a core")
        sc = {}
        if a.strace:
            sc = {procfs.proc_name(p): c for p, c in strace_counts(pids, a.seconds).items()}
            for pname, counts in sc.items():
                top = sorted(counts.items(), key=lambda kv: -kv[1])[:8]
                print(f"  syscalls of {pname} in {a.seconds:g} s:", ", ".join(f"{k} {v}" for k, v in top))
        results[name] = {"pss_mib": total_pss, "pss_anon_mib": total_anon, "cpu": total_cpu, "threads": rows,
                         "pss": {procfs.proc_name(p): v for p, v in pss.items()}, "syscalls": sc}
    bench_run.stop_proc(proc)
    app.stop()
    print(json.dumps(results))


# ---------------------------------------------------------------------------------------------
# ride

# Drives snapshots from the settings page as the ride controller would: a sparkline that starts at
# `base` samples and grows by one per ride second, a plan of `intervals` intervals, `rate` per
# second. Each snapshot keeps its own timings (build, stringify, emit) in window.__ride.
RIDE_DRIVER = """
const cfg = %s;
const ipc = window.__HOST_IPC__;
await ipc.invoke('show_hud', {});
const stringify = JSON.stringify;
let lastStringify = 0;
JSON.stringify = function (v, r, s) {
  const t0 = performance.now();
  const out = stringify.call(JSON, v, r, s);
  lastStringify = performance.now() - t0;
  return out;
};
const R = window.__ride = { sent: [] };
const plan = { intervals: Array.from({ length: cfg.intervals }, (_, i) => ({ durationSeconds: 300,
  powerStartPct: 50 + (i * 7) %% 60, powerEndPct: 50 + (i * 7) %% 60, intervalType: 'steady' })) };
let n = 0;
const sample = (_, i) => ({ elapsed: i, powerPct: 80 + (i %% 17), heartRate: 140 + (i %% 9) });
const grown = (count) => {
  R.spark ??= [];
  while (R.spark.length < count) R.spark.push(sample(null, R.spark.length));
  return R.spark;
};
const tick = () => {
  n++;
  const seconds = n / cfg.rate;
  const t0 = performance.now();
  const count = cfg.base + Math.floor(seconds);
  const snapshot = {
    trainerData: { power: 200 + (n %% 40), cadence: 88 + (n %% 5), heartRate: 140 + (n %% 10),
                   elapsedSeconds: cfg.base + seconds, intervalElapsedSeconds: seconds %% 300,
                   intervalRemainingSeconds: 300 - seconds %% 300, kilojoules: n * 0.05, ftp: 250,
                   targetPower: 210, targetPct: 84 },
    interval: { index: Math.min(cfg.intervals - 1, Math.floor((cfg.base + seconds) / 300)), label: 'Threshold',
                intervalElapsedSeconds: seconds %% 300 },
    rideState: 'started', workoutPlan: plan,
    countdown: null, events: [], ghostIntervals: null, routePlan: null,
    sparkline: cfg.delta ? grown(count) : Array.from({ length: count }, sample),
    transport: 'lan', feedStale: false,
  };
  let payload = snapshot;
  if (cfg.delta) {
    // As the ride feed sends it: the first snapshot whole, then what changed (the plan is the
    // same record throughout, the sparkline grows at its end).
    const spark = snapshot.sparkline;
    delete snapshot.sparkline;
    const whole = R.seq === undefined;
    R.seq = (R.seq || 0) + 1;
    const set = whole ? snapshot : { trainerData: snapshot.trainerData, interval: snapshot.interval };
    const from = whole ? 0 : R.sparkSent;
    payload = { delta: 1, stream: 'bench', seq: R.seq, full: whole, set };
    if (whole || spark.length > from) payload.spark = { from, add: spark.slice(from) };
    R.sparkSent = spark.length;
  }
  const t1 = performance.now();
  lastStringify = 0;
  const done = ipc.invoke('plugin:event|emit_to', { target: { kind: 'Window', label: 'hud' }, event: 'ride-data', payload });
  const t2 = performance.now();
  const rec = { seq: snapshot.trainerData.elapsedSeconds, at: performance.timeOrigin + t0, build: t1 - t0,
                stringify: lastStringify, post: t2 - t1, samples: count };
  done.then(() => { rec.replied = performance.now() - t1; });
  R.sent.push(rec);
  if (R.sent.length > 4000) R.sent.shift();
};
window.__benchTimer = setInterval(tick, 1000 / cfg.rate);
return true;
"""

# Times each "ride-data" delivery in the HUD: the parse of the host's text, the render Preact
# commits for it (a microtask queued behind the one the state change queued), the next animation
# frame, and the first task after that frame (its layout and paint are done by then). Counts the
# ride graph's DOM updates as well, those the clock ticks cause included.
HUD_PROBE = """
const parse = JSON.parse;
const H = window.__hud = { got: [], pointsUpdates: 0, renders: 0 };
const channel = new MessageChannel();
let pendingAfter = [];
channel.port1.onmessage = () => { const t = performance.now(); for (const r of pendingAfter) r.after = t - r.t0; pendingAfter = []; };
JSON.parse = function (text, reviver) {
  if (typeof text !== 'string' || !text.startsWith('{"event":"ride-data"')) return parse.call(JSON, text, reviver);
  const t0 = performance.now();
  const v = parse.call(JSON, text, reviver);
  const rec = { t0, at: performance.timeOrigin + t0, parse: performance.now() - t0, bytes: text.length,
                seq: v && v.payload && (v.payload.set || v.payload).trainerData ? (v.payload.set || v.payload).trainerData.elapsedSeconds : null };
  H.got.push(rec);
  if (H.got.length > 4000) H.got.shift();
  queueMicrotask(() => {
    const tq = performance.now();
    queueMicrotask(() => {
      // Behind Preact's render, which the listener's state change queued before this one.
      rec.commit = performance.now() - t0;
      requestAnimationFrame(() => {
        rec.raf = performance.now() - t0;
        pendingAfter.push(rec);
        channel.port2.postMessage(0);
      });
    });
    rec.listener = tq - t0;
  });
  return v;
};
const mo = new MutationObserver((list) => { H.pointsUpdates += list.length; });
mo.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['points'] });
return true;
"""


def perf_profile(pid, seconds, out):
    data = out + ".data"
    subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-p", str(pid), "-o", data,
                    "--", "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dso = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "dso", "-q"],
                         capture_output=True, text=True).stdout
    sym = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "dso,sym", "-q"],
                         capture_output=True, text=True).stdout
    thr = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "comm", "-q"],
                         capture_output=True, text=True).stdout
    os.unlink(data)

    def top(text, n):
        return [" ".join(l.split()) for l in text.splitlines() if l.strip()][:n]
    return {"dso": top(dso, 12), "sym": top(sym, 25), "comm": top(thr, 8)}


def cmd_ride(a):
    app = start_quiet(a.velmor)
    time.sleep(a.settle)
    if not a.no_probe:
        app.eval("hud", HUD_PROBE)
    if a.hud_css:
        app.eval("hud", "const s = document.createElement('style'); s.textContent = %s; "
                        "document.head.appendChild(s); return true" % json.dumps(a.hud_css))
    cfg = {"base": a.samples, "intervals": a.intervals, "rate": a.rate, "delta": a.delta}
    app.eval("settings", RIDE_DRIVER % json.dumps(cfg))
    time.sleep(a.warmup)
    app.eval("settings", "window.__ride.sent.length = 0; return true")
    app.eval("hud", "if (window.__hud) { window.__hud.got.length = 0; window.__hud.pointsUpdates = 0; } return true")
    windows = [sample_tree(app.proc.pid, a.seconds) for _ in range(a.windows)]
    prof, profiled = {}, 0
    if a.perf:
        # The host by its pid: its command name is its executable's, the test build's here.
        for p in procfs.tree(app.proc.pid):
            name = procfs.proc_name(p)
            if p == app.proc.pid or name == procfs.comm_of("WebKitWebProcess"):
                prof[name] = perf_profile(p, a.seconds, os.path.join(os.environ.get("TEST_ENV_ROOT", "/tmp"), name))
                profiled += 1
    sent = app.eval("settings", "return window.__ride.sent", timeout=60)
    hud = app.eval("hud", "const h = window.__hud || {got: [], pointsUpdates: 0}; "
                          "return {got: h.got, points: h.pointsUpdates}", timeout=60)
    pss = procfs.pss_kib(procfs.tree(app.proc.pid)) / 1024
    app.eval("settings", "clearInterval(window.__benchTimer); return true")
    app.stop()
    shutil.rmtree(app.dir, ignore_errors=True)

    # match sent to received by the snapshot's ride second
    got = {g["seq"]: g for g in hud["got"] if g.get("seq") is not None}
    pairs = [(s, got[s["seq"]]) for s in sent if s["seq"] in got]
    measured = a.seconds * (a.windows + profiled)  # the profiles run one after another
    lat = [g["at"] + g["raf"] - s["at"] - s["build"] for s, g in pairs if g.get("raf") is not None]
    transit = [g["at"] - s["at"] - s["build"] for s, g in pairs]

    def stat(xs):
        # The pages' clocks tick in whole milliseconds here: the mean says more than the median
        # for the short steps.
        xs = [x for x in xs if x is not None]
        mean = sum(xs) / len(xs) if xs else None
        return f"{fmt(mean, 2)} / {fmt(med(xs), 1)} / {fmt(pct(xs, 0.99), 1)}"
    print(f"\nride: sparkline {a.samples}+ samples, {a.intervals} intervals, {a.rate:g} snapshots/s, "
          f"{len(pairs)} snapshots matched ({len(sent)} sent, {len(hud['got'])} received)")
    bytes_ = med([g["bytes"] for g in hud["got"]])
    rows = [
        ("settings: build the snapshot", stat([s["build"] for s in sent])),
        ("settings: JSON.stringify inside invoke", stat([s["stringify"] for s in sent])),
        ("settings: invoke call (stringify + post)", stat([s["post"] for s in sent])),
        ("settings: invoke until the host's reply", stat([s.get("replied") for s in sent])),
        ("emit -> HUD parse starts (stringify, post, host relay)", stat(transit)),
        ("HUD: JSON.parse of the delivery", stat([g["parse"] for g in hud["got"]])),
        ("HUD: parse -> listener done", stat([g.get("listener") for g in hud["got"]])),
        ("HUD: parse start -> Preact commit done", stat([g.get("commit") for g in hud["got"]])),
        ("HUD: parse start -> next animation frame", stat([g.get("raf") for g in hud["got"]])),
        ("HUD: frame -> first task after it (layout, paint)",
         stat([g["after"] - g["raf"] if g.get("after") is not None and g.get("raf") is not None else None
               for g in hud["got"]])),
        ("latency emit -> next frame after commit", stat(lat)),
    ]
    table(rows, ("step", "mean / median / p99 ms"))
    print(f"delivery text: {fmt(bytes_ / 1024 if bytes_ else None)} KiB; graph 'points' updates "
          f"{hud['points'] / max(measured, 1):.1f}/s")
    cpu_windows = []
    for rows_ in windows:
        cpu_windows.append({f"{name}": o["cpu"] for (pid, name), o in by_process(rows_).items()})
    tot = [sum(w.values()) for w in cpu_windows]
    print(f"CPU whole tree (median of {len(tot)} windows of {a.seconds:g} s): {fmt(med(tot), 2)} % "
          f"{[round(t, 1) for t in tot]}; PSS {pss:.1f} MiB")
    names = sorted({k for w in cpu_windows for k in w})
    for nm in names:
        print(f"  {nm}: {fmt(med([w.get(nm, 0) for w in cpu_windows]), 2)} %")
    # Threads by name (many share one), the main thread apart; summed per window.
    thr = {}
    for i, rows_ in enumerate(windows):
        for r in rows_:
            key = f"{r['process']}/{'main thread' if r['tid'] == r['pid'] else r['thread']}"
            thr.setdefault(key, [0.0] * len(windows))[i] += r["cpu"]
    top = sorted(((k, med(v)) for k, v in thr.items()), key=lambda kv: -kv[1])[:14]
    print("  busiest threads (% of a core):")
    for k, v in top:
        if v > 0.05:
            print(f"    {k}: {v:.2f}")
    for name, p in prof.items():
        print(f"\nperf {name}: by library")
        print("\n".join("  " + l for l in p["dso"]))
        print(f"perf {name}: by thread")
        print("\n".join("  " + l for l in p["comm"]))
        print(f"perf {name}: top symbols")
        print("\n".join("  " + l for l in p["sym"]))
    print(json.dumps({"samples": a.samples, "intervals": a.intervals, "rate": a.rate, "cpu_windows": tot,
                      "cpu_by_process": {nm: med([w.get(nm, 0) for w in cpu_windows]) for nm in names},
                      "latency_p50_ms": med(lat), "latency_p99_ms": pct(lat, 0.99), "pss_mib": pss,
                      "bytes": bytes_, "perf": prof,
                      "steps": {k: med(v) for k, v in (
                          ("build", [s["build"] for s in sent]), ("stringify", [s["stringify"] for s in sent]),
                          ("transit", transit), ("parse", [g["parse"] for g in hud["got"]]),
                          ("commit", [g.get("commit") for g in hud["got"]]),
                          ("raf", [g.get("raf") for g in hud["got"]]))}}))


# ---------------------------------------------------------------------------------------------
# quiet: what a ride costs with nothing to draw, source by source


def cmd_quiet(a):
    import road  # noqa: E402  (tests/system, on the path)

    def invoke(cmd, args=None):
        return "await window.__HOST_IPC__.invoke(%s, %s); return true" % (json.dumps(cmd), json.dumps(args or {}))

    steps = [
        ("ride, phone at %g samples/s" % a.rate, None),
        ("phone stalled (no frames, link open)", lambda r: r.service.phone.stall()),
        ("HUD page's body hidden (nothing drawn)",
         lambda r: r.app.eval("hud", "document.body.style.visibility = 'hidden'; return true")),
        ("poll timer stopped", lambda r: r.app.eval("settings", invoke("stop_poll_timer"))),
        ("phone link closed", lambda r: r.app.eval("settings", invoke("disconnect_ws"))),
        ("HUD window hidden", lambda r: r.app.eval("settings", invoke("hide_hud"))),
    ]
    out = []
    with road.Road(a.velmor, scenario="inactive", phone_rate=a.rate) as r:
        r.sign_in_with_link()
        r.service.set_scenario("workout")
        r.wait_hud(True, timeout=60)
        r.wait_badge("Live local connection", timeout=60)
        time.sleep(a.warmup)
        for title, step in steps:
            if step:
                step(r)
                time.sleep(a.settle)
            rows = sample_tree(r.app.proc.pid, a.seconds)
            procs = {}
            for row in rows:
                procs[row["process"]] = procs.get(row["process"], 0.0) + row["cpu"]
            out.append({"step": title, "cpu": sum(procs.values()), "by_process": procs, "threads": rows})
    prev = None
    for o in out:
        less = "" if prev is None else f" ({o['cpu'] - prev:+.2f})"
        print(f"\n{o['step']}: whole tree {o['cpu']:.2f} %{less}; "
              + ", ".join(f"{k} {v:.2f}" for k, v in sorted(o["by_process"].items()) if v >= 0.01))
        rs = [(f"{t['process']}/{'main thread' if t['tid'] == t['pid'] else t['thread']}", f"{t['cpu']:.2f}",
               f"{t['wakeups']:.1f}") for t in sorted(o["threads"], key=lambda t: -t["cpu"]) if t["cpu"] >= 0.05]
        if rs:
            table(rs, ("thread", "CPU %", "wake-ups/s"))
        prev = o["cpu"]
    print(json.dumps([{k: v for k, v in o.items() if k != "threads"} for o in out]))


# ---------------------------------------------------------------------------------------------
# timeline: where the CPU went during one recorded start, by process and library

LIB_GROUPS = (
    ("ld-linux", "dynamic linker"), ("[kernel", "kernel"), ("libLLVM", "Mesa GL / llvmpipe"),
    ("swrast_dri", "Mesa GL / llvmpipe"), ("libgallium", "Mesa GL / llvmpipe"), ("libEGL", "Mesa GL / llvmpipe"),
    ("libGL", "Mesa GL / llvmpipe"), ("libglapi", "Mesa GL / llvmpipe"), ("libjavascriptcore", "JavaScriptCore"),
    ("perf-", "JavaScriptCore JIT code"), ("libwebkit2gtk", "WebKit (WebCore)"), ("libcairo", "cairo/pixman"),
    ("libpixman", "cairo/pixman"), ("libfontconfig", "fonts"), ("libexpat", "fonts"), ("libfreetype", "fonts"),
    ("libharfbuzz", "fonts"), ("libpango", "fonts"), ("libglib", "GLib"), ("libgobject", "GLib"), ("libgio", "GLib"),
    ("libgtk", "GTK/GDK"), ("libgdk", "GTK/GDK"), ("libX", "X11"), ("libxcb", "X11"), ("libc.so", "libc"),
    ("libstdc++", "libstdc++"), ("libm.so", "libc"), ("libbrotli", "brotli"), ("libsqlite", "sqlite"),
    ("libsoup", "libsoup"), ("libicu", "ICU"), ("velmor", "program"), ("bench_bare", "program"),
    ("libbench_trace", "tracer"),
)


def lib_group(dso):
    for prefix, group in LIB_GROUPS:
        if dso.startswith(prefix):
            return group
    return "other"


def perf_samples(data):
    """[(time ns, pid, tid, comm, leaf dso)] of a perf.data (its clock as recorded)."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "comm,pid,tid,time,ip,dso", "-G", "--ns"],
                         capture_output=True, text=True).stdout
    samples = []
    for line in out.splitlines():
        # "comm pid/tid time: ip (dso)"
        try:
            head, rest = line.split(":", 1) if ": " in line else (line, "")
            parts = head.split()
            t = parts[-1]
            pid, tid = parts[-2].split("/")
            comm = " ".join(parts[:-2])
            dso = rest.strip().rsplit("(", 1)[-1].rstrip(")").rsplit("/", 1)[-1]
            samples.append((int(t.replace(".", "")), int(pid), int(tid), comm, dso))
        except (ValueError, IndexError):
            continue
    return samples


def cmd_timeline(a):
    t0 = int(open(a.data + ".t0").read())
    tr = Trace(read_trace(a.data + ".trace"), t0)
    pids = {pid: exe for pid, (exe, _, _) in tr.procs.items()}
    samples = [s for s in perf_samples(a.data) if s[1] in pids]
    end_ns = t0 + a.until * 1e6 if a.until else None
    per = {}
    bins = {}
    for t, pid, tid, comm, dso in samples:
        if t < t0 or (end_ns and t > end_ns):
            continue
        who = pids[pid] + ("" if pid == tid else " (other threads)")
        g = lib_group(dso)
        per.setdefault(who, {}).setdefault(g, 0)
        per[who][g] += 1
        if pid == tid:
            k = (int((t - t0) / 1e6 // a.bin), pids[pid])
            bins.setdefault(k, {}).setdefault(g, 0)
            bins[k][g] += 1
    ms = 1000.0 / a.freq
    print(f"CPU by process and library from exec{f' to {a.until:g} ms' if a.until else ''} (ms, {a.freq} Hz samples)")
    for who, groups in sorted(per.items(), key=lambda kv: -sum(kv[1].values())):
        total = sum(groups.values()) * ms
        print(f"  {who}: {total:.0f} ms: " + ", ".join(
            f"{g} {n * ms:.0f}" for g, n in sorted(groups.items(), key=lambda kv: -kv[1]) if n * ms >= 5))
    if a.bins:
        print(f"main threads per {a.bin:g} ms:")
        for (b, name), groups in sorted(bins.items()):
            print(f"  {b * a.bin:6.0f} {name[:20]:20s} " + ", ".join(
                f"{g} {n}" for g, n in sorted(groups.items(), key=lambda kv: -kv[1])[:4]))
    marks = [(tr.ms(ns), pids.get(pid, "?"), ev, d) for ns, pid, ev, d in tr.events
             if ev in ("exec", "gtk_init.begin", "g_application_register.begin", "web_context_new.begin",
                       "load_uri", "load_uri.end", "load_html", "map", "spawn.begin")]
    print("trace marks:", "; ".join(f"{m[0]:.0f} {m[1]} {m[2]} {m[3].split(' ')[0][-30:]}" for m in marks))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("start")
    s.add_argument("--velmor", required=True)
    s.add_argument("--bare", required=True)
    s.add_argument("--shim", default="")
    s.add_argument("--runs", type=int, default=5)
    s.add_argument("--poll-ms", type=float, default=5.0)
    s.add_argument("--quiet-poll-ms", type=float, default=250.0)
    s.add_argument("--cache", choices=("fresh", "shared"), default="fresh",
                   help="XDG cache directory per start (fresh) or one for all starts, warmed (shared)")
    s.add_argument("--perf-dir", default="",
                   help="record each start system-wide with perf (CLOCK_MONOTONIC) into this folder, "
                        "beside its trace; see the timeline command")
    r = sub.add_parser("rest")
    r.add_argument("--velmor", required=True)
    r.add_argument("--bare", required=True)
    r.add_argument("--seconds", type=float, default=10.0)
    r.add_argument("--settle", type=float, default=5.0)
    r.add_argument("--strace", action="store_true")
    d = sub.add_parser("ride")
    d.add_argument("--velmor", required=True)
    d.add_argument("--samples", type=int, default=0, help="sparkline samples at the start (10800: 3 hours)")
    d.add_argument("--intervals", type=int, default=12)
    d.add_argument("--rate", type=float, default=4.0)
    d.add_argument("--seconds", type=float, default=10.0)
    d.add_argument("--windows", type=int, default=3)
    d.add_argument("--warmup", type=float, default=5.0)
    d.add_argument("--settle", type=float, default=2.0)
    d.add_argument("--delta", action="store_true",
                   help="send each snapshot as a change against the last one, as the ride feed does")
    d.add_argument("--hud-css", default="", help="a style sheet added to the HUD page (to try what a change costs)")
    d.add_argument("--perf", action="store_true", help="then a perf profile of host and web process")
    d.add_argument("--no-probe", action="store_true", help="CPU only: no timing probe in the HUD page")
    q = sub.add_parser("quiet")
    q.add_argument("--velmor", required=True)
    q.add_argument("--rate", type=float, default=4.0)
    q.add_argument("--seconds", type=float, default=10.0, help="seconds of each step's window")
    q.add_argument("--warmup", type=float, default=5.0)
    q.add_argument("--settle", type=float, default=3.0, help="seconds after each step before its window")
    t = sub.add_parser("timeline")
    t.add_argument("data", help="a perf.data that start --perf-dir wrote")
    t.add_argument("--bin", type=float, default=100.0)
    t.add_argument("--freq", type=float, default=1000.0)
    t.add_argument("--until", type=float, default=0.0, help="ms after exec to stop counting at")
    t.add_argument("--bins", action="store_true", help="print the main threads' samples per bin too")
    a = ap.parse_args()
    for k in ("velmor", "bare", "shim"):
        if getattr(a, k, None):
            setattr(a, k, os.path.abspath(getattr(a, k)))
    {"start": cmd_start, "rest": cmd_rest, "ride": cmd_ride, "quiet": cmd_quiet,
     "timeline": cmd_timeline}[a.cmd](a)


if __name__ == "__main__":
    main()
