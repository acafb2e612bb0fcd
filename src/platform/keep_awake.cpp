#include "platform/keep_awake.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/gobject_ptr.h"
#include "platform/log_value.h"

namespace platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kSessionManager = "org.gnome.SessionManager";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr guint32 kInhibitIdle = 8;  // the session manager's and the portal's "idle" flag

void say(const KeepAwakeOptions& o, const std::string& line) {
  std::fprintf(stderr, "%s %s\n", o.tag.c_str(), line.c_str());
}

// The error's own text, without the D-Bus error name that GDBus puts before a remote one.
std::string why(GErrorPtr& error) {
  if (!error) return "unknown error";
  g_dbus_error_strip_remote_error(error.get());
  return log_value(error->message ? error->message : "unknown error");
}

void suspend_x_screen_saver(const KeepAwakeOptions& o) {
  const char* name = std::getenv("DISPLAY");
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    say(o, "cannot open the X display " + log_value(name ? name : "(DISPLAY is not set)") +
               ": the X screen saver is not held off");
    return;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base) ||
      !XScreenSaverQueryVersion(display, &major, &minor) || major < 1 ||
      (major == 1 && minor < 1)) {
    say(o,
        "the X server cannot suspend its screen saver (no MIT-SCREEN-SAVER 1.1): the X screen "
        "saver is not held off");
    XCloseDisplay(display);
    return;
  }
  XScreenSaverSuspend(display, True);
  XSync(display, False);  // in force once the server has answered
  // The connection stays open for the life of the process: the server ends the suspend when it
  // closes.
}

GObjectPtr<GDBusConnection> bus(GBusType type, GErrorPtr& error) {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> conn(g_bus_get_sync(type, nullptr, &raw));
  error.reset(raw);
  // A bus that goes away takes its inhibits with it; the other holds stay.
  if (conn) g_dbus_connection_set_exit_on_close(conn.get(), FALSE);
  return conn;
}

GVariantPtr call(GDBusConnection* conn, const char* name, const char* path, const char* iface,
                 const char* method, GVariant* args, const char* reply, GDBusCallFlags flags,
                 GErrorPtr& error) {
  GError* raw = nullptr;
  GVariantPtr result(g_dbus_connection_call_sync(conn, name, path, iface, method, args,
                                                 G_VARIANT_TYPE(reply), flags, -1, nullptr, &raw));
  error.reset(raw);
  return result;
}

bool has_owner(GDBusConnection* conn, const char* name) {
  GErrorPtr error;
  GVariantPtr r = call(conn, kBusName, "/org/freedesktop/DBus", kBusName, "NameHasOwner",
                       g_variant_new("(s)", name), "(b)", G_DBUS_CALL_FLAGS_NONE, error);
  gboolean owned = FALSE;
  if (r) g_variant_get(r.get(), "(b)", &owned);
  return owned;
}

// Each inhibit lasts until this process's connection to the session bus closes: the session
// manager, the screen saver services and the portal all drop a caller's inhibits when it goes.
void inhibit_session_idle(const KeepAwakeOptions& o) {
  GErrorPtr error;
  // Kept open for the life of the process, whatever it holds.
  GDBusConnection* conn = bus(G_BUS_TYPE_SESSION, error).release();
  if (!conn) {
    say(o, "no session bus (" + why(error) +
               "): the session's idle is not held off; the desktop may blank or lock the screen");
    return;
  }
  const GDBusCallFlags present = G_DBUS_CALL_FLAGS_NO_AUTO_START;
  bool found = false;
  if (has_owner(conn, kSessionManager)) {
    found = true;
    if (!call(conn, kSessionManager, "/org/gnome/SessionManager", kSessionManager, "Inhibit",
              g_variant_new("(susu)", o.application.c_str(), 0u, o.why.c_str(), kInhibitIdle),
              "(u)", present, error))
      say(o, std::string(kSessionManager) + " did not take the idle inhibit (" + why(error) +
                 "): the session may go idle and blank or lock the screen");
  }
  if (has_owner(conn, kScreenSaver)) {
    found = true;
    GVariantPtr r;
    // The interface's own path, then the one older screen savers serve.
    for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver"}) {
      r = call(conn, kScreenSaver, path, kScreenSaver, "Inhibit",
               g_variant_new("(ss)", o.who.c_str(), o.why.c_str()), "(u)", present, error);
      if (r) break;
    }
    if (!r)
      say(o, std::string(kScreenSaver) + " did not take the idle inhibit (" + why(error) +
                 "): the screen saver may blank or lock the screen");
  }
  if (found) return;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(o.why.c_str()));
  // The portal may be started for this call: it is the desktop's, not ours.
  if (!call(conn, kPortal, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit",
            "Inhibit", g_variant_new("(sua{sv})", "", kInhibitIdle, &options), "(o)",
            G_DBUS_CALL_FLAGS_NONE, error))
    say(o, "no idle inhibitor on the session bus (neither " + std::string(kSessionManager) +
               " nor " + kScreenSaver + ", and the desktop portal's Inhibit: " + why(error) +
               "): the desktop may blank or lock the screen");
}

// logind holds the lock for as long as the descriptor it hands out is open.
void lock_out_sleep(const KeepAwakeOptions& o) {
  GErrorPtr error;
  GObjectPtr<GDBusConnection> conn = bus(G_BUS_TYPE_SYSTEM, error);
  if (!conn) {
    say(o, "no system bus (" + why(error) + "): suspend is not held off");
    return;
  }
  GUnixFDList* raw_fds = nullptr;
  GError* raw = nullptr;
  GVariantPtr r(g_dbus_connection_call_with_unix_fd_list_sync(
      conn.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", o.who.c_str(), o.why.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_fds, nullptr, &raw));
  error.reset(raw);
  GObjectPtr<GUnixFDList> fds(raw_fds);
  int fd = -1;
  if (r && fds) {
    gint32 index = -1;
    g_variant_get(r.get(), "(h)", &index);
    fd = g_unix_fd_list_get(fds.get(), index, nullptr);  // our own copy, kept open from now on
  }
  if (fd < 0) say(o, "logind did not take the lock (" + why(error) + "): suspend is not held off");
}

void wait_for_hangup(int lifeline) {
  for (;;) {
    pollfd p{lifeline, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    char buf[64];
    const ssize_t n = ::read(lifeline, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

}  // namespace

void keep_awake_until_hangup(int lifeline, const KeepAwakeOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed standard error must not end the holds
  suspend_x_screen_saver(options);
  inhibit_session_idle(options);
  lock_out_sleep(options);
  wait_for_hangup(lifeline);
  // Everything held goes with the process: its connections and descriptors close.
  ::_exit(0);
}

}  // namespace platform
