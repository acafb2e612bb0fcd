/*
 * Follows the desktop's colour-scheme setting over the session bus and hands changes to one
 * callback. Each time the portal's bus name gains an owner, the watch drops its old subscription,
 * subscribes to the change signal and then asks for the current value. Reply and signal go through
 * the same decoding and the same filter for repeats. A generation number ties each pending read to
 * the owner it was sent for, so a late reply from an earlier owner is dropped. The state has no
 * lock, so the callbacks must all run on one thread.
 */
#include "platform/color_scheme.h"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <utility>

#include "platform/gobject_ptr.h"

namespace platform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// 1 dark, 2 light, anything else none. The portal's Read wraps the value in one more variant
// than ReadOne does; both are taken.
ColorScheme scheme_of(GVariant* value) {
  GVariantPtr v(value ? g_variant_ref(value) : nullptr);
  // ReadOne's <uint32 1> takes one turn, Read's <<uint32 1>> two, and the signal's value, already
  // unwrapped by g_variant_get, none; all three end at 1, Dark.
  while (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_VARIANT))
    v.reset(g_variant_get_variant(v.get()));
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return ColorScheme::NoPreference;
  switch (g_variant_get_uint32(v.get())) {
    case 1:
      return ColorScheme::Dark;
    case 2:
      return ColorScheme::Light;
    default:
      return ColorScheme::NoPreference;
  }
}

// Main thread; lives until exit.
class ColorSchemeWatch {
 public:
  explicit ColorSchemeWatch(std::function<void(ColorScheme)> on_change)
      : on_change_(std::move(on_change)) {}

  void start() {
    // GLib keeps the bare `this` with no destroy notify and the watch id is dropped, so the object
    // has to outlive the main loop's last callback.
    g_bus_watch_name(G_BUS_TYPE_SESSION, kPortal, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                     &ColorSchemeWatch::on_appeared, &ColorSchemeWatch::on_vanished, this, nullptr);
  }

 private:
  // Travels with one pending call: read allocates it and on_read frees it. The generation is
  // copied when the call is sent, to be compared when the reply comes.
  struct Asked {
    ColorSchemeWatch* self;
    unsigned generation;
    bool read_one;
  };

  static void on_appeared(GDBusConnection* conn, const gchar*, const gchar* owner, gpointer p) {
    auto* self = static_cast<ColorSchemeWatch*>(p);
    self->unsubscribe();
    ++self->generation_;
    self->conn_ = G_DBUS_CONNECTION(g_object_ref(conn));
    // Subscribing before the read leaves no gap in which a change could go unheard. Matching on
    // the owner's unique name keeps out signals from a previous owner.
    self->subscription_ = g_dbus_connection_signal_subscribe(
        conn, owner, kSettings, "SettingChanged", kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
        &ColorSchemeWatch::on_signal, self, nullptr);
    self->read(true);
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer p) {
    auto* self = static_cast<ColorSchemeWatch*>(p);
    self->unsubscribe();
    ++self->generation_;  // an answer still on its way is from the portal that went
    // The preference stays as last told: the portal going says nothing about the desktop's.
  }

  // ReadOne first (the portal's interface from version 2 on); where that fails, Read.
  void read(bool read_one) {
    g_dbus_connection_call(conn_, kPortal, kPath, kSettings, read_one ? "ReadOne" : "Read",
                           g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &ColorSchemeWatch::on_read,
                           new Asked{this, generation_, read_one});
  }

  static void on_read(GObject* source, GAsyncResult* res, gpointer p) {
    std::unique_ptr<Asked> asked(static_cast<Asked*>(p));
    // The call is finished before the generation is looked at, so that a stale reply is claimed
    // and released too.
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr));
    ColorSchemeWatch* self = asked->self;
    if (asked->generation != self->generation_) return;
    if (!reply) {
      // The second attempt carries read_one false, so a failure there ends the exchange: at most
      // two calls for each owner.
      if (asked->read_one) self->read(false);
      return;  // not published: no preference is told
    }
    GVariantPtr value(g_variant_get_child_value(reply.get(), 0));
    self->set(scheme_of(value.get()));
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer p) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* raw = nullptr;
    // The "&s" strings point into params and are not freed; "v" yields a new reference, which
    // `value` releases on return.
    g_variant_get(params, "(&s&sv)", &ns, &key, &raw);
    GVariantPtr value(raw);
    if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0)
      static_cast<ColorSchemeWatch*>(p)->set(scheme_of(value.get()));
  }

  // The signal is dropped while conn_ is still held, since that call needs the connection. With
  // nothing subscribed this does nothing, so both name callbacks can call it first.
  void unsubscribe() {
    if (conn_ && subscription_) g_dbus_connection_signal_unsubscribe(conn_, subscription_);
    subscription_ = 0;
    if (conn_) g_object_unref(conn_);
    conn_ = nullptr;
  }

  void set(ColorScheme scheme) {
    // known_ starts empty and an empty optional equals no scheme, so the first answer is passed on
    // even when it is NoPreference.
    if (known_ == scheme) return;
    known_ = scheme;
    on_change_(scheme);
  }

  std::function<void(ColorScheme)> on_change_;
  GDBusConnection* conn_ = nullptr;
  guint subscription_ = 0;
  unsigned generation_ = 0;
  std::optional<ColorScheme> known_;
};

}  // namespace

void watch_color_scheme(std::function<void(ColorScheme)> on_change) {
  (new ColorSchemeWatch(std::move(on_change)))->start();  // kept until exit
}

}  // namespace platform
