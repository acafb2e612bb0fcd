"""Drives the real binary inside scripts/test-env (Xvfb + D-Bus + openbox).

The binary is velmor-test (VELMOR_BIN): the release code plus the automation socket, which the
release executable (VELMOR_RELEASE_BIN) lacks. Every test gets its own process with private XDG
directories. The socket (VELMOR_AUTOMATION_SOCKET) lets us evaluate scripts in a page and list
windows; all other checks go through X11 tools (xdotool, xprop, xwininfo) and screenshots, as a
user would see.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("VELMOR_BIN", "")
RELEASE_BIN = os.environ.get("VELMOR_RELEASE_BIN", "")
SRC = os.environ.get("VELMOR_SRC", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
ARTIFACTS = os.path.join(SRC, "build", "test-artifacts")
# The application version, set in web/package.json; the build compiles it into the program.
with open(os.path.join(SRC, "web", "package.json"), encoding="utf-8") as _package:
    VERSION = json.load(_package)["version"]


def wait_until(predicate, timeout=15.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = predicate()
            if last:
                return last
        except Exception as exc:  # the thing may not exist yet
            last = exc
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def sleep_helpers(pid):
    """Pids of the sleep-prevention helpers that process `pid` runs (its children started with
    "--sleep-prevention" that have not ended), oldest first."""
    found = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) != pid:
                continue
            with open("/proc/%s/cmdline" % p, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if args[1:2] == [b"--sleep-prevention"]:
            found.append((int(fields[19]), int(p)))
    return [p for _, p in sorted(found)]


def run(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


# Installs a listener that keeps each event's arrival time and payload in window.__recorded.
_RECORD_EVENTS = """
const name = %s;
window.__recorded = window.__recorded || {};
window.__recorded[name] = [];
const ipc = window.__HOST_IPC__;
const cb = ipc.transformCallback(m => window.__recorded[name].push([performance.now(), m.payload]));
await ipc.invoke("plugin:event|listen", {event: name, target: {kind: "Any"}, handler: cb});
return true;
"""


class AutomationError(RuntimeError):
    pass


class App:
    """One running instance of the binary."""

    def __init__(self, extra_env=None, args=(), home=None, binary=None):
        # Under scripts/test-env everything lands in its private root, which it removes at the end.
        self.dir = home or tempfile.mkdtemp(prefix="velmor-app-", dir=os.environ.get("TEST_ENV_ROOT"))
        for sub in ("data", "config", "cache", "runtime", "home"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        os.chmod(os.path.join(self.dir, "runtime"), 0o700)
        self.socket_path = os.path.join(self.dir, "automation.sock")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": os.path.join(self.dir, "home"),
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "runtime"),
            "VELMOR_AUTOMATION_SOCKET": self.socket_path,
        })
        if extra_env:
            self.env.update(extra_env)
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([binary or BIN, *args], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=self._stderr, start_new_session=True)
        self._sock = None
        self._buf = b""

    # ---- automation socket
    def connect(self, timeout=20.0):
        def try_connect():
            if self.proc.poll() is not None:
                raise AssertionError(f"app exited early with {self.proc.returncode}: {self.stderr()}")
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.socket_path)
            except OSError:
                s.close()
                return None
            return s
        self._sock = wait_until(try_connect, timeout, what="automation socket")
        return self

    def request(self, req, timeout=20.0):
        if self._sock is None:
            self.connect()
        self._sock.settimeout(timeout)
        try:
            self._sock.sendall((json.dumps(req) + "\n").encode())
            while b"\n" not in self._buf:
                chunk = self._sock.recv(65536)
                if not chunk:
                    raise AutomationError("automation socket closed")
                self._buf += chunk
        except OSError:
            # The answer may still come: a new connection keeps it from passing for the answer
            # to the next request.
            self._sock.close()
            self._sock, self._buf = None, b""
            raise
        line, self._buf = self._buf.split(b"\n", 1)
        answer = json.loads(line)
        if not answer.get("ok"):
            raise AutomationError(answer.get("error"))
        return answer.get("value")

    def eval(self, label, script, timeout=20.0):
        """Runs `script` as the body of an async function in page `label`; returns its JSON value."""
        return self.request({"op": "eval", "label": label, "script": script}, timeout)

    def windows(self):
        return {w["label"]: w for w in self.request({"op": "windows"})}

    def wait_page_ready(self, label, timeout=20.0):
        """Waits until the page of `label` has loaded and defined its bridge object."""
        wait_until(lambda: self.eval(label, "return !!(window.__HOST_IPC__ && document.readyState === 'complete')"),
                   timeout, what=f"page {label}")

    def listen(self, label, event):
        """Records every `event` that reaches page `label` from now on (see received())."""
        self.eval(label, _RECORD_EVENTS % json.dumps(event))

    def received(self, label, event):
        """[[arrival time in ms, payload], ...] of `event` in page `label`, oldest first."""
        return self.eval(label, "return (window.__recorded || {})[%s] || []" % json.dumps(event))

    def invoke(self, label, cmd, args=None):
        """Invokes a command from page `label`; returns {"ok": bool, "value"|"error": ...}."""
        script = ("try { return {ok: true, value: await window.__HOST_IPC__.invoke(%s, %s)}; }"
                  " catch (e) { return {ok: false, error: e}; }" % (json.dumps(cmd), json.dumps(args or {})))
        return self.eval(label, script)

    # ---- process
    def stderr(self):
        if not self._stderr.closed:
            self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_exit(self, timeout=15.0):
        return self.proc.wait(timeout)

    def restart(self, what="the restarted program"):
        """Asks the settings page for "plugin:process|restart" and connects to the program the
        exec started, once its settings page answers."""
        try:  # the process image is replaced while this call is open
            self.invoke("settings", "plugin:process|restart")
        except (AutomationError, OSError):
            pass

        # For a moment the old listener's backlog still takes a connection that the exec then
        # drops: connect until one answers.
        def answered():
            if self._sock is not None:  # None after a request that failed
                self._sock.close()
            self.connect(timeout=30)
            try:
                return self.eval("settings", "return document.readyState === 'complete'")
            except (AutomationError, OSError):
                return False
        wait_until(answered, timeout=30, what=what)

    def stop(self):
        if self._sock:
            self._sock.close()
            self._sock = None
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 15)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(5)
        self._stderr.close()


# ---- X11 helpers
def xids_of_name(name):
    r = run("xdotool", "search", "--name", f"^{name}$", check=False)
    return [int(x) for x in r.stdout.split()]


def window_geometry(xid):
    """(x, y, width, height) of a window's inner area in root coordinates."""
    out = run("xwininfo", "-id", str(xid)).stdout
    vals = {}
    for line in out.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.startswith(key + ":"):
                vals[key] = int(line.split(":")[1])
    return (vals["Absolute upper-left X"], vals["Absolute upper-left Y"], vals["Width"], vals["Height"])


def is_viewable(xid):
    return "IsViewable" in run("xwininfo", "-id", str(xid), check=False).stdout


def screen_size():
    out = run("xdpyinfo").stdout
    for line in out.splitlines():
        if "dimensions:" in line:
            w, h = line.split()[1].split("x")
            return int(w), int(h)
    raise AssertionError("no screen size")


def screenshot(name, xid=None):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    target = "root" if xid is None else str(xid)
    run("import", "-window", target, path)
    return path


class Pixels:
    """A window's own pixels, alpha included, as the X server holds them (premultiplied RGBA rows),
    read by the window_pixels probe: no compositor or desktop behind plays a part."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    def at(self, x, y):
        i = (y * self.width + x) * 4
        return tuple(self.data[i:i + 4])

    def row(self, y):
        return self.data[y * self.width * 4:(y + 1) * self.width * 4]

    def save(self, name):
        """Writes the pixels to the test artifacts as `name` (a PNG, over mid grey as a desktop)."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        head = b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (
            self.width, self.height)
        # The server's pixels are premultiplied; PAM's are not.
        straight = bytearray(self.data)
        for i in range(0, len(straight), 4):
            a = straight[i + 3]
            if 0 < a < 255:
                for c in range(3):
                    straight[i + c] = min(255, round(straight[i + c] * 255 / a))
        subprocess.run(["convert", "-", "-background", "#808080", "-flatten", path],
                       input=head + bytes(straight), check=True, capture_output=True)
        return path

    def differences(self, other, rows=None, skip=lambda x, y: False, tolerance=1):
        """[(x, y, mine, theirs)] of every pixel with a channel further apart than `tolerance`."""
        assert (self.width, self.height) == (other.width, other.height)
        out = []
        for y in rows if rows is not None else range(self.height):
            a, b = self.row(y), other.row(y)
            if a == b:
                continue
            for x in range(self.width):
                pa, pb = a[x * 4:x * 4 + 4], b[x * 4:x * 4 + 4]
                if pa != pb and not skip(x, y) and max(abs(u - v) for u, v in zip(pa, pb)) > tolerance:
                    out.append((x, y, tuple(pa), tuple(pb)))
        return out


def window_pixels(xid, area=None):
    """The current pixels of window `xid`, or of its `area` (x, y, width, height); see Pixels."""
    probe = os.environ.get("VELMOR_WINDOW_PIXELS", "")
    if not probe:
        raise unittest.SkipTest("VELMOR_WINDOW_PIXELS not set")
    out = subprocess.run([probe, str(xid), *map(str, area or ())], check=True,
                         capture_output=True).stdout
    head, data = out.split(b"ENDHDR\n", 1)
    fields = dict(line.split(" ", 1) for line in head.decode().splitlines()[1:])
    return Pixels(int(fields["WIDTH"]), int(fields["HEIGHT"]), data)


def pixel(path, x, y):
    out = run("convert", path, "-format", f"%[pixel:p{{{x},{y}}}]", "info:").stdout.strip()
    return out


class AppTestCase(unittest.TestCase):
    """Starts nothing itself; gives tests `self.start()` and stops every app at the end."""

    def setUp(self):
        if not BIN:
            self.skipTest("VELMOR_BIN not set")
        self.apps = []

    def start(self, **kw):
        app = App(**kw)
        self.apps.append(app)
        return app

    def tearDown(self):
        failed = self._failed()
        for app in self.apps:
            app.stop()
            if failed:  # what the app said is the first thing to read when a test fails
                print(f"\n--- stderr of {app.proc.args[0]} (last 40 lines) ---", file=sys.stderr)
                print("\n".join(app.stderr().splitlines()[-40:]), file=sys.stderr)
            shutil.rmtree(app.dir, ignore_errors=True)

    def _failed(self):
        # The result's lists: the outcome's own flag is reset for each part of a test (tearDown
        # included) from Python 3.11 on, so it reads as a success here.
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None:
            return False
        return any(test is self for test, _ in [*result.failures, *result.errors])
