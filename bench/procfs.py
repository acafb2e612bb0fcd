"""The /proc readers of the bench (bench/run.py) and of its profiling runs (bench/profile.py).

A process is named by its command name, /proc/PID/comm: the base name of what it executed, cut
by the kernel to 15 bytes ("WebKitWebProces"); comm_of() gives that name for an executable. A
process or thread that ended before it was read is left out (or named "?"), never an error.
"""
import gzip
import os
import re
import subprocess

# The kernel keeps a command name in 16 bytes, its terminating NUL among them.
COMM_LEN = 15
TICK = os.sysconf("SC_CLK_TCK")  # clock ticks a second, the unit of /proc/PID/task/TID/stat's times


def comm_of(executable):
    """The command name of a process running `executable` (a path or a base name)."""
    return os.path.basename(executable)[:COMM_LEN]


def tree(pid):
    """pid and every descendant, parents before their children."""
    out = [pid]
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += f.read().split()
    except FileNotFoundError:  # a kernel without the children files
        kids = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    except OSError:
        kids = []
    for c in kids:
        out += tree(int(c))
    return out


def proc_name(pid):
    """The process's command name (its first 15 bytes: "WebKitWebProces"), "?" once it ended."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def thread_name(pid, tid):
    """The thread's own name (its first 15 bytes; the main thread's is the process's), "?" once
    it ended."""
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def thread_group(pid, tid, process):
    """A thread's group for a breakdown by thread: "<process>/main", or "<process>/<thread name>"
    with its number left out (llvmpipe-3 -> llvmpipe)."""
    if pid == tid:
        return process + "/main"
    name = thread_name(pid, tid)
    return process + "/" + (re.sub(r"[-#$ ]*\d+$", "", name) or name)


def tids(pid):
    """The thread ids of `pid`, None once it ended."""
    try:
        return [int(t) for t in os.listdir(f"/proc/{pid}/task")]
    except OSError:
        return None


def schedstat(pid, tid):
    """(ns on a CPU, ns waiting on a run queue) of one thread from /proc/PID/task/TID/schedstat,
    or None (the thread ended, or the kernel keeps no such counts)."""
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            fields = f.read().split()
        return int(fields[0]), int(fields[1])
    except (OSError, ValueError, IndexError):
        return None


def thread_ns(pids):
    """{(pid, tid): ns on a CPU} of every live thread of `pids` (schedstat's first field)."""
    out = {}
    for p in pids:
        for t in tids(p) or ():
            st = schedstat(p, t)
            if st is not None:
                out[(p, t)] = st[0]
    return out


def process_schedstat(pid):
    """(ns on a CPU, ns waiting on a run queue) summed over the live threads of `pid`, None once
    it ended."""
    ts = tids(pid)
    if ts is None:
        return None
    run = wait = 0
    for t in ts:
        st = schedstat(pid, t)
        if st is not None:
            run += st[0]
            wait += st[1]
    return run, wait


def threads(pid):
    """{tid: (name, ns on a CPU, voluntary and involuntary context switches)} of the live threads
    of `pid`. The time is schedstat's; where that cannot be read, the user and system time of
    /proc/PID/task/TID/stat (whole clock ticks) in ns."""
    out = {}
    for tid in tids(pid) or ():
        try:
            st = schedstat(pid, tid)
            if st is not None:
                ns = st[0]
            else:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                ns = (int(fields[11]) + int(fields[12])) * 1e9 / TICK
            vol = invol = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        vol = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        invol = int(line.split()[1])
            out[tid] = (thread_name(pid, tid), ns, vol, invol)
        except (OSError, ValueError, IndexError):
            pass
    return out


def smaps_rollup(pid):
    """{field: KiB} of /proc/PID/smaps_rollup ("Rss", "Pss", "Pss_Anon", "Pss_File",
    "Pss_Shmem", ...), empty once the process ended."""
    vals = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                    vals[parts[0][:-1]] = int(parts[1])
    except OSError:
        pass
    return vals


def pss_kib(pids):
    """The PSS of `pids` in KiB."""
    return sum(smaps_rollup(p).get("Pss", 0) for p in pids)


def pss_parts(pids):
    """The PSS of `pids` in KiB, whole and its anonymous and shared-memory parts, from one read
    of each process: {"pss_kib", "pss_anon_kib", "pss_shmem_kib"}."""
    out = {"pss_kib": 0, "pss_anon_kib": 0, "pss_shmem_kib": 0}
    for p in pids:
        m = smaps_rollup(p)
        out["pss_kib"] += m.get("Pss", 0)
        out["pss_anon_kib"] += m.get("Pss_Anon", 0)
        out["pss_shmem_kib"] += m.get("Pss_Shmem", 0)
    return out


def scheduler_tick_ms():
    """The kernel's scheduler tick (1000 / CONFIG_HZ) in ms, or None when its configuration
    cannot be read."""
    for path in ("/proc/config.gz", f"/boot/config-{os.uname().release}"):
        try:
            with (gzip.open(path, "rt") if path.endswith(".gz") else open(path)) as f:
                for line in f:
                    if line.startswith("CONFIG_HZ="):
                        return 1000.0 / int(line.split("=")[1])
        except (OSError, ValueError):
            pass
    return None
