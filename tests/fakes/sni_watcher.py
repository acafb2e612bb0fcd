#!/usr/bin/env python3
"""A small StatusNotifierWatcher for tests, and a client that drives it.

Server (run with an interpreter that has PyGObject): owns org.kde.StatusNotifierWatcher on the
session bus, reports a registered host, and writes one JSON line per registered item to stdout:
    {"event": "registered", "bus": ":1.5", "path": "/org/.../main"}
It reads JSON requests from stdin, one a line, and answers each with one JSON line
{"ok": true, "value": ...} or {"ok": false, "error": "..."}:
    {"op": "props"}                  the item's StatusNotifierItem properties
    {"op": "layout"}                 the dbusmenu layout as nested {"id", "props", "children"}
    {"op": "event", "id": 3, "kind": "clicked"}   a dbusmenu Event on item 3
    {"op": "host", "registered": false}   whether a host is registered (signalled as it changes)
With --no-host it starts with no host registered.

Client (any interpreter): SniWatcher() starts the server with a Python that has PyGObject (found
on PATH at run time) and offers wait_registered(), props(), layout(), click(label), entries().
"""
import json
import os
import select
import shutil
import subprocess
import sys
import time

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


# ---------------------------------------------------------------- server
def serve():
    import gi
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    items = []  # (bus name, object path)
    host = {"registered": "--no-host" not in sys.argv}

    def out(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            if service.startswith("/"):
                name, obj = sender, service
            else:
                name, obj = service, "/StatusNotifierItem"
            items.append((name, obj))
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (name + obj,)))
            out({"event": "registered", "bus": name, "path": obj})
        invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [n + p for n, p in items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", host["registered"])
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)

    def call(name, path, iface, method, args, reply_type):
        return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply_type),
                             Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def item():
        if not items:
            raise RuntimeError("no item registered")
        return items[-1]

    def props():
        name, path = item()
        (values,) = call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
        return {k: v for k, v in values.items() if isinstance(v, (str, int, bool, float))}

    def menu_path():
        name, path = item()
        (menu,) = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                       GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")
        return name, menu

    def to_tree(node):
        ident, properties, children = node
        return {"id": ident, "props": dict(properties), "children": [to_tree(c) for c in children]}

    def layout():
        name, menu = menu_path()
        _rev, root = call(name, menu, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return to_tree(root)

    def event(ident, kind):
        name, menu = menu_path()
        call(name, menu, "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (ident, kind, GLib.Variant("i", 0), 0)), "()")
        return None

    def set_host(registered):
        host["registered"] = registered
        bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                        "StatusNotifierHostRegistered" if registered
                        else "StatusNotifierHostUnregistered", None)
        bus.flush_sync(None)

    def on_stdin(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        try:
            req = json.loads(line)
            op = req.get("op")
            if op == "props":
                value = props()
            elif op == "layout":
                value = layout()
            elif op == "event":
                value = event(int(req["id"]), req.get("kind", "clicked"))
            elif op == "host":
                value = set_host(bool(req["registered"]))
            else:
                raise RuntimeError("unknown op %r" % op)
            out({"ok": True, "value": value})
        except Exception as exc:  # answer every request, whatever went wrong
            out({"ok": False, "error": str(exc)})
        return True

    def on_name(conn, name):
        out({"event": "ready"})

    def on_lost(conn, name):
        out({"event": "name-lost"})
        loop.quit()

    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                   Gio.BusNameOwnerFlags.NONE, on_name, on_lost)
    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
    loop.run()


# ---------------------------------------------------------------- client
def python_with_gi():
    """A Python interpreter on PATH that can import PyGObject (this one first)."""
    candidates = [sys.executable]
    for d in os.environ.get("PATH", "").split(os.pathsep):
        for name in ("python3",):
            p = os.path.join(d, name)
            if os.access(p, os.X_OK):
                candidates.append(p)
    for p in candidates:
        r = subprocess.run([p, "-c", "import gi; from gi.repository import Gio"],
                           capture_output=True)
        if r.returncode == 0:
            return p
    return None


def flatten(tree):
    """The menu's entries, top to bottom: (id, kind, label, enabled, checked)."""
    out = []
    for child in tree["children"]:
        p = child["props"]
        kind = "separator" if p.get("type") == "separator" else (
            "check" if p.get("toggle-type") == "checkmark" else "item")
        checked = p.get("toggle-state") == 1 if kind == "check" else None
        out.append((child["id"], kind, p.get("label", ""), p.get("enabled", True), checked))
    return out


class SniWatcher:
    def __init__(self, host=True):
        py = python_with_gi()
        if not py:
            raise RuntimeError("no Python with PyGObject on PATH")
        args = ["--serve"] + ([] if host else ["--no-host"])
        self.proc = subprocess.Popen([py, os.path.abspath(__file__), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        self.registered = []
        self._pending = b""
        self._wait_event("ready", 10)

    def _readline(self, timeout):
        # Lines are cut from what the pipe gave, never through the file object's own buffer: a
        # readline there takes in every line that came with the first one, and a select on the
        # pipe then waits for lines already read (the item's registration often comes in the
        # same write as "ready").
        deadline = time.monotonic() + timeout
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            r, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not r:
                return None
            data = os.read(self.proc.stdout.fileno(), 65536)
            if not data:
                raise RuntimeError("watcher ended")
            self._pending += data
        line, self._pending = self._pending.split(b"\n", 1)
        return json.loads(line)

    def _wait_event(self, name, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            msg = self._readline(deadline - time.monotonic())
            if msg is None:
                break
            if msg.get("event") == "registered":
                self.registered.append(msg)
            if msg.get("event") == name:
                return msg
        raise AssertionError("watcher: no %s event within %ss" % (name, timeout))

    def wait_registered(self, timeout=20):
        if self.registered:
            return self.registered[-1]
        return self._wait_event("registered", timeout)

    def request(self, req, timeout=10):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            msg = self._readline(deadline - time.monotonic())
            if msg is None:
                break
            if "event" in msg:
                if msg["event"] == "registered":
                    self.registered.append(msg)
                continue
            if not msg["ok"]:
                raise RuntimeError(msg["error"])
            return msg["value"]
        raise AssertionError("watcher: no answer to %r" % (req,))

    def props(self):
        return self.request({"op": "props"})

    def layout(self):
        return self.request({"op": "layout"})

    def entries(self):
        return flatten(self.layout())

    def set_host(self, registered):
        return self.request({"op": "host", "registered": registered})

    def click(self, label):
        for ident, _kind, lab, _enabled, _checked in self.entries():
            if lab == label:
                return self.request({"op": "event", "id": ident, "kind": "clicked"})
        raise AssertionError("no menu entry %r" % label)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            if not f.closed:
                f.close()


if __name__ == "__main__":
    if "--serve" in sys.argv:
        serve()
    else:
        sys.exit("usage: sni_watcher.py --serve")
