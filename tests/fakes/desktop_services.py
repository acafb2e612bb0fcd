#!/usr/bin/env python3
"""Stand-ins for the desktop's services that an app asks to keep the screen on and the machine
awake, and for the desktop portal's settings, on the tests' private bus; and a client that
starts them and reads what they saw.

Server (run with an interpreter that has PyGObject), with the services to own:
    --session-manager   org.gnome.SessionManager: Inhibit(app_id, toplevel_xid, reason, flags)
    --screensaver       org.freedesktop.ScreenSaver: Inhibit(application, reason)
    --portal            org.freedesktop.portal.Desktop: Inhibit(window, flags, options) and
                        Settings (Read, ReadAll, ReadOne from --settings-version 2 on, the
                        SettingChanged signal); "color-scheme" of "org.freedesktop.appearance" is
                        --color-scheme N (0 no preference, 1 dark, 2 light), absent without it
    --logind            org.freedesktop.login1 on the system bus: Inhibit(what, who, why, mode),
                        which hands out the write end of a pipe and holds the lock until every
                        copy of it is closed
It writes one JSON line to stdout per thing seen:
    {"event": "inhibit", "service": "screensaver", "id": 1, "caller": ":1.5", "pid": 123,
     "args": ["Velmor", "Ride in progress"]}
    {"event": "released", "service": "screensaver", "id": 1, "how": "caller-gone"}
("how" is "uninhibit" for an Uninhibit or UnInhibit call, "close" for the portal request's Close,
"caller-gone" when the caller's connection went, "fd-closed" for logind's pipe), and reads JSON
requests from stdin, answering each with {"ok": true, "value": ...} or {"ok": false, ...}:
    {"op": "color-scheme", "value": 1}   sets the setting and signals SettingChanged

Client (any interpreter): DesktopServices("screensaver", "logind", ...) starts the server with a
Python that has PyGObject and offers events(), holds(), wait_for(), set_color_scheme().
"""
import json
import os
import select
import subprocess
import sys
import time

SESSION_MANAGER_XML = """
<node><interface name="org.gnome.SessionManager">
  <method name="Inhibit">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="u" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="Uninhibit"><arg type="u" direction="in"/></method>
</interface></node>
"""
SCREENSAVER_XML = """
<node><interface name="org.freedesktop.ScreenSaver">
  <method name="Inhibit">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="UnInhibit"><arg type="u" direction="in"/></method>
</interface></node>
"""
PORTAL_XML = """
<node>
  <interface name="org.freedesktop.portal.Inhibit">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
REQUEST_XML = """
<node><interface name="org.freedesktop.portal.Request"><method name="Close"/></interface></node>
"""
LOGIND_XML = """
<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="h" direction="out"/>
  </method>
</interface></node>
"""
APPEARANCE = "org.freedesktop.appearance"


# ---------------------------------------------------------------- server
def serve(argv):
    from gi.repository import Gio, GLib

    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    held = {}  # id -> {"service", "caller", "cleanup"}
    counter = [0]
    scheme = {"value": None, "version": 2}
    for i, a in enumerate(argv):
        if a == "--color-scheme":
            scheme["value"] = int(argv[i + 1])
        if a == "--settings-version":
            scheme["version"] = int(argv[i + 1])

    def out(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    def caller_pid(bus, sender):
        try:
            return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                 GLib.Variant("(s)", (sender,)), GLib.VariantType("(u)"),
                                 Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        except GLib.Error:
            return None

    def take(bus, service, sender, args, cleanup=None, by_caller=True):
        counter[0] += 1
        ident = counter[0]
        held[ident] = {"service": service, "caller": sender if by_caller else None,
                       "cleanup": cleanup}
        out({"event": "inhibit", "service": service, "id": ident, "caller": sender,
             "pid": caller_pid(bus, sender), "args": args})
        return ident

    def release(ident, how):
        h = held.pop(ident, None)
        if h is None:
            return
        if h["cleanup"]:
            h["cleanup"]()
        out({"event": "released", "service": h["service"], "id": ident, "how": how})

    def on_owner_changed(conn, sender, path, iface, signal, params):
        name, _old, new = params.unpack()
        if new == "":
            for ident in [i for i, h in held.items() if h["caller"] == name]:
                release(ident, "caller-gone")

    session.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                             "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
                             on_owner_changed)

    def serve_object(bus, path, xml, on_call, on_get=None):
        node = Gio.DBusNodeInfo.new_for_xml(xml)
        return [bus.register_object(path, iface, on_call, on_get, None)
                for iface in node.interfaces]

    def uninhibit(service, cookie, invocation):
        if cookie in held and held[cookie]["service"] == service:
            release(cookie, "uninhibit")
        invocation.return_value(None)

    # -- org.gnome.SessionManager
    def on_session_manager(conn, sender, path, iface, method, params, invocation):
        if method == "Inhibit":
            ident = take(conn, "session-manager", sender, list(params.unpack()))
            invocation.return_value(GLib.Variant("(u)", (ident,)))
        else:
            uninhibit("session-manager", params.unpack()[0], invocation)

    # -- org.freedesktop.ScreenSaver
    def on_screensaver(conn, sender, path, iface, method, params, invocation):
        if method == "Inhibit":
            ident = take(conn, "screensaver", sender, list(params.unpack()))
            invocation.return_value(GLib.Variant("(u)", (ident,)))
        else:
            uninhibit("screensaver", params.unpack()[0], invocation)

    # -- the portal: Inhibit requests and Settings
    def setting():
        if scheme["value"] is None:
            return None
        return GLib.Variant("u", scheme["value"])

    def on_portal(conn, sender, path, iface, method, params, invocation):
        if iface == "org.freedesktop.portal.Inhibit":
            window, flags, options = params.unpack()
            ident = counter[0] + 1  # the id that take() gives it
            request = "/org/freedesktop/portal/desktop/request/%s/t%d" % (
                sender[1:].replace(".", "_"), ident)

            def on_close(conn2, sender2, path2, iface2, method2, params2, invocation2):
                release(ident, "close")
                invocation2.return_value(None)

            ids = serve_object(conn, request, REQUEST_XML, on_close)
            take(conn, "portal", sender, [window, flags, options],
                 cleanup=lambda: [conn.unregister_object(i) for i in ids])
            invocation.return_value(GLib.Variant("(o)", (request,)))
            return
        ns_key = params.unpack()
        if method == "ReadAll":
            values = {}
            if setting() is not None and any(APPEARANCE.startswith(p.rstrip("*"))
                                             for p in (ns_key[0] or [""])):
                values[APPEARANCE] = {"color-scheme": setting()}
            invocation.return_value(GLib.Variant("(a{sa{sv}})", (values,)))
            return
        if method == "ReadOne" and scheme["version"] < 2:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod",
                                         "No such method ReadOne")
            return
        if tuple(ns_key) != (APPEARANCE, "color-scheme") or setting() is None:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                         "Requested setting not found")
            return
        # Read answers the value inside one more variant, as the portals have always done.
        value = setting() if method == "ReadOne" else GLib.Variant("v", setting())
        invocation.return_value(GLib.Variant("(v)", (value,)))

    def on_portal_get(conn, sender, path, iface, prop):
        return GLib.Variant("u", scheme["version"] if iface.endswith("Settings") else 3)

    # -- logind, on the system bus
    def on_logind(conn, sender, path, iface, method, params, invocation):
        r, w = os.pipe()
        fds = Gio.UnixFDList.new()
        fds.append(w)
        os.close(w)
        watch = []

        def closed(*_):
            release(ident, "fd-closed")
            return False

        def cleanup():
            if watch:
                GLib.source_remove(watch[0])
            os.close(r)

        ident = take(conn, "logind", sender, list(params.unpack()), cleanup=cleanup,
                     by_caller=False)
        watch.append(GLib.io_add_watch(GLib.IOChannel.unix_new(r), GLib.PRIORITY_DEFAULT,
                                       GLib.IOCondition.HUP | GLib.IOCondition.ERR, closed))
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)

    wanted = []
    if "--session-manager" in argv:
        serve_object(session, "/org/gnome/SessionManager", SESSION_MANAGER_XML,
                     on_session_manager)
        wanted.append((session, "org.gnome.SessionManager"))
    if "--screensaver" in argv:
        serve_object(session, "/org/freedesktop/ScreenSaver", SCREENSAVER_XML, on_screensaver)
        wanted.append((session, "org.freedesktop.ScreenSaver"))
    if "--portal" in argv:
        serve_object(session, "/org/freedesktop/portal/desktop", PORTAL_XML, on_portal,
                     on_portal_get)
        wanted.append((session, "org.freedesktop.portal.Desktop"))
    if "--logind" in argv:
        system = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
        serve_object(system, "/org/freedesktop/login1", LOGIND_XML, on_logind)
        wanted.append((system, "org.freedesktop.login1"))

    def set_scheme(value):
        scheme["value"] = value
        session.emit_signal(None, "/org/freedesktop/portal/desktop",
                            "org.freedesktop.portal.Settings", "SettingChanged",
                            GLib.Variant("(ssv)", (APPEARANCE, "color-scheme", setting())))
        session.flush_sync(None)

    def on_stdin(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        try:
            req = json.loads(line)
            if req.get("op") == "color-scheme":
                value = set_scheme(int(req["value"]))
            else:
                raise RuntimeError("unknown op %r" % req.get("op"))
            out({"ok": True, "value": value})
        except Exception as exc:  # answer every request, whatever went wrong
            out({"ok": False, "error": str(exc)})
        return True

    owned = []

    def on_name(conn, name):
        owned.append(name)
        if len(owned) == len(wanted):
            out({"event": "ready"})

    def on_lost(conn, name):
        out({"event": "name-lost", "name": name})
        loop.quit()

    for bus, name in wanted:
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, on_name, on_lost)
    if not wanted:
        out({"event": "ready"})
    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
    loop.run()


# ---------------------------------------------------------------- client
class DesktopServices:
    """The stand-ins named (of "session-manager", "screensaver", "portal", "logind"), running
    until close()."""

    def __init__(self, *services, color_scheme=None, settings_version=2):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from sni_watcher import python_with_gi
        py = python_with_gi()
        if not py:
            raise RuntimeError("no Python with PyGObject on PATH")
        args = ["--serve", *("--" + s for s in services),
                "--settings-version", str(settings_version)]
        if color_scheme is not None:
            args += ["--color-scheme", str(color_scheme)]
        self.proc = subprocess.Popen([py, os.path.abspath(__file__), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        self._pending = b""
        self._events = []
        deadline = time.monotonic() + 10
        while not any(e["event"] == "ready" for e in self._events):
            if not self._read(deadline - time.monotonic()):
                raise AssertionError("desktop services: not ready within 10 s")

    def _read(self, timeout):
        """Takes in what the server wrote within `timeout`; False when nothing came."""
        r, _, _ = select.select([self.proc.stdout], [], [], max(timeout, 0))
        if not r:
            return False
        data = os.read(self.proc.stdout.fileno(), 65536)
        if not data:
            raise RuntimeError("desktop services ended")
        self._pending += data
        while b"\n" in self._pending:
            line, self._pending = self._pending.split(b"\n", 1)
            msg = json.loads(line)
            if "event" in msg:
                self._events.append(msg)
            else:
                self._answers = getattr(self, "_answers", []) + [msg]
        return True

    def events(self, kind=None):
        while self._read(0):
            pass
        return [e for e in self._events if kind is None or e["event"] == kind]

    def holds(self, service=None):
        """The inhibits taken and not released, oldest first."""
        released = {e["id"] for e in self.events("released")}
        return [e for e in self.events("inhibit")
                if e["id"] not in released and service in (None, e["service"])]

    def released(self, ident):
        """How inhibit `ident` was released, or None while it holds."""
        return next((e["how"] for e in self.events("released") if e["id"] == ident), None)

    def wait_for(self, predicate, timeout=20, what="condition"):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("desktop services: timed out waiting for %s (events: %r)"
                                     % (what, self._events))
            self._read(min(left, 0.2))

    def set_color_scheme(self, value):
        self._answers = []
        self.proc.stdin.write(json.dumps({"op": "color-scheme", "value": value}) + "\n")
        self.proc.stdin.flush()
        self.wait_for(lambda: self._answers, what="an answer")
        answer = self._answers.pop(0)
        if not answer["ok"]:
            raise RuntimeError(answer["error"])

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
        serve(sys.argv[1:])
    else:
        sys.exit("usage: desktop_services.py --serve [--session-manager] [--screensaver] "
                 "[--portal] [--logind] [--color-scheme N] [--settings-version N]")
