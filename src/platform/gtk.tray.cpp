// The tray on libayatana-appindicator (StatusNotifierItem + dbusmenu): the menu items, the item
// with its icon files, and the watches of the host and of the desktop's colour scheme. Main
// thread.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/color_scheme.h"
#include "platform/gtk.utils.h"
#include "platform/process_exit.h"
#include "platform/tray.h"
#include "platform/tray_icon.h"

namespace platform {

namespace {

// The item names one of two symbolic icons written from the one template: the mask in black, as
// the template is drawn, and in white, for hosts that draw the file as it is on the panel of a
// dark colour scheme. Hosts that recolour paint either in their panel's colour. Two names rather
// than one file written over: hosts keep an icon they have loaded under its name.
constexpr const char* kIconName = "tray-icon-symbolic";
constexpr const char* kIconNameForDark = "tray-icon-dark-symbolic";

const char* icon_name_for(ColorScheme scheme) {
  return scheme == ColorScheme::Dark ? kIconNameForDark : kIconName;
}

// Owns one GTK menu item (a floating reference sunk on creation).
class GtkTrayMenuItem final : public TrayMenuItem {
 public:
  GtkTrayMenuItem(std::string id, GtkWidget* widget, bool check)
      : id_(std::move(id)), widget_(widget), check_(check) {
    g_object_ref_sink(widget_);
  }
  ~GtkTrayMenuItem() override { g_object_unref(widget_); }
  GtkTrayMenuItem(const GtkTrayMenuItem&) = delete;
  GtkTrayMenuItem& operator=(const GtkTrayMenuItem&) = delete;

  const std::string& id() const override { return id_; }
  std::optional<bool> checked() const override {
    if (!check_) return std::nullopt;
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget_)) != FALSE;
  }
  void set_title(std::string_view label) override {
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget_)) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), std::string(label).c_str());
  }
  GtkWidget* widget() const { return widget_; }

 private:
  std::string id_;
  GtkWidget* widget_;
  bool check_;
};

struct Tray {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::shared_ptr<TrayMenuItem>> items;
  std::function<void(const TrayMenuEvent&)> on_menu_event;
  std::vector<SignalConnection> activations;
};

// Everything the module keeps until exit. Deliberately leaked: GTK objects are not torn down
// during static destruction; only the icon files are removed, by an exit hook.
struct Registry {
  std::mutex mutex;  // guards icon_files/icon_dirs (the exit hook may run on any thread)
  std::vector<std::string> icon_files;
  std::vector<std::string> icon_dirs;
  std::vector<Tray*> trays;
};

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    at_process_exit([] {
      Registry& g = registry();
      std::lock_guard lock(g.mutex);
      for (const std::string& f : g.icon_files) ::unlink(f.c_str());
      for (const std::string& d : g.icon_dirs) ::rmdir(d.c_str());
    });
    return reg;
  }();
  return *r;
}

// Whether the desktop shows tray items: a StatusNotifierItem host, which a watcher on the session
// bus reports. The item registers with a watcher whenever one appears (the library does that);
// this only tells the rider, in one line, when there is no host at start or when it goes.
// Main thread; lives until exit.
class HostWatch {
 public:
  void start() {
    g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                     &HostWatch::on_appeared, &HostWatch::on_vanished, this, nullptr);
  }

 private:
  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
  static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
  static constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

  static void on_appeared(GDBusConnection* conn, const gchar*, const gchar* owner, gpointer p) {
    auto* self = static_cast<HostWatch*>(p);
    self->unsubscribe();
    self->conn_ = G_DBUS_CONNECTION(g_object_ref(conn));
    self->subscription_ = g_dbus_connection_signal_subscribe(
        conn, owner, kWatcherInterface, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &HostWatch::on_signal, self, nullptr);
    self->ask();
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer p) {
    auto* self = static_cast<HostWatch*>(p);
    self->unsubscribe();
    ++self->generation_;  // an answer still on its way is from the watcher that went
    self->set(false);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* member, GVariant*, gpointer p) {
    auto* self = static_cast<HostWatch*>(p);
    if (g_strcmp0(member, "StatusNotifierHostRegistered") == 0) {
      ++self->generation_;
      self->set(true);
    } else if (g_strcmp0(member, "StatusNotifierHostUnregistered") == 0) {
      self->ask();  // another host may remain
    }
  }

  struct Asked {
    HostWatch* self;
    unsigned generation;
  };

  void ask() {
    g_dbus_connection_call(
        conn_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &HostWatch::on_answer,
        new Asked{this, ++generation_});
  }

  static void on_answer(GObject* source, GAsyncResult* res, gpointer p) {
    std::unique_ptr<Asked> asked(static_cast<Asked*>(p));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
    bool present = true;  // a watcher that cannot say is taken to have a host
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        present = g_variant_get_boolean(value);
      if (value) g_variant_unref(value);
      g_variant_unref(reply);
    }
    if (asked->generation == asked->self->generation_) asked->self->set(present);
  }

  void unsubscribe() {
    if (conn_ && subscription_) g_dbus_connection_signal_unsubscribe(conn_, subscription_);
    subscription_ = 0;
    if (conn_) g_object_unref(conn_);
    conn_ = nullptr;
  }

  void set(bool present) {
    if (!present && known_ != false) {
      std::fprintf(stderr, known_.has_value()
                               ? "[tray] the StatusNotifierItem host has gone; the tray icon "
                                 "shows again once one starts\n"
                               : "[tray] no StatusNotifierItem host on the session bus; the "
                                 "tray icon shows once one starts\n");
    }
    known_ = present;
  }

  GDBusConnection* conn_ = nullptr;
  guint subscription_ = 0;
  unsigned generation_ = 0;
  std::optional<bool> known_;  // unknown until the first answer
};

Error os_error(const std::string& what) {
  return make_error("io", what + ": " + std::strerror(errno));
}

// A fresh 0700 directory that only this process writes into.
Result<std::string> make_private_dir() {
  std::vector<std::string> bases;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') bases.emplace_back(rt);
  bases.emplace_back(g_get_tmp_dir());
  int last_errno = 0;
  for (const std::string& base : bases) {
    std::string templ = base + "/tray-XXXXXX";
    if (::mkdtemp(templ.data())) {  // mkdtemp creates the directory with mode 0700
      return templ;
    }
    last_errno = errno;
  }
  errno = last_errno;
  return os_error("cannot create the tray icon directory");
}

Result<void> write_private_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("cannot create the tray icon file");
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = os_error("cannot write the tray icon file");
      ::close(fd);
      ::unlink(path.c_str());
      return e;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    Error e = os_error("cannot write the tray icon file");
    ::unlink(path.c_str());
    return e;
  }
  return {};
}

// The template's mask: the opacity of each pixel of the PNG.
Result<TemplateMask> decode_template(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return make_error("image", "no PNG loader");
  GErrorPtr err;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), out(err));
  // close() must run even after a failed write, or the loader warns when finalised.
  if (ok) {
    ok = gdk_pixbuf_loader_close(loader, out(err)) && gdk_pixbuf_loader_get_pixbuf(loader);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (!ok) {
    g_object_unref(loader);
    return make_error("image", "tray icon: " + to_error(err, "image", "not a PNG image").message);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);  // the loader's
  TemplateMask mask;
  if (gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4 &&
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    mask.width = gdk_pixbuf_get_width(pixbuf);
    mask.height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < mask.height; ++y)
      for (int x = 0; x < mask.width; ++x) mask.alpha.push_back(pixels[y * stride + x * 4 + 3]);
  }
  g_object_unref(loader);
  if (mask.alpha.empty())
    return make_error("image", "tray icon: a template image needs 8-bit RGBA pixels");
  return mask;
}

}  // namespace

Result<std::shared_ptr<TrayMenuItem>> make_tray_menu_item(const TrayMenuEntry& entry) {
  GtkWidget* w = nullptr;
  switch (entry.kind) {
    case TrayMenuEntry::Kind::Separator:
      w = gtk_separator_menu_item_new();
      break;
    case TrayMenuEntry::Kind::Check:
      w = gtk_check_menu_item_new_with_label(entry.label.c_str());
      // Set before any handler is connected: set_active emits "activate" on a change.
      if (w) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), entry.checked);
      break;
    case TrayMenuEntry::Kind::Item:
      w = gtk_menu_item_new_with_label(entry.label.c_str());
      break;
  }
  if (!w) return make_error("tray", "cannot create menu item");
  gtk_widget_set_sensitive(w, entry.enabled);
  return std::shared_ptr<TrayMenuItem>(std::make_shared<GtkTrayMenuItem>(
      entry.kind == TrayMenuEntry::Kind::Separator ? std::string() : entry.id, w,
      entry.kind == TrayMenuEntry::Kind::Check));
}

Result<void> build_tray(TraySpec spec) {
  if (spec.id.empty()) return make_error("tray", "tray id is empty");
  std::vector<GtkTrayMenuItem*> widgets;
  for (const auto& item : spec.menu) {
    auto* gi = dynamic_cast<GtkTrayMenuItem*>(item.get());
    if (!gi) return make_error("tray", "menu item not made by make_tray_menu_item");
    if (gtk_widget_get_parent(gi->widget())) return make_error("tray", "menu item already used");
    widgets.push_back(gi);
  }
  Result<TemplateMask> mask = decode_template(spec.icon_png);
  if (!mask) return mask.error();

  Result<std::string> dir = make_private_dir();
  if (!dir) return dir.error();
  std::vector<std::string> files;
  for (auto [name, fill] :
       {std::pair{kIconName, "#000000"}, std::pair{kIconNameForDark, "#ffffff"}}) {
    const std::string svg = template_svg(mask.value(), fill);
    std::string file = dir.value() + "/" + name + ".svg";
    if (Result<void> r = write_private_file(
            file, {reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()});
        !r) {
      for (const std::string& f : files) ::unlink(f.c_str());
      ::rmdir(dir.value().c_str());
      return r;
    }
    files.push_back(std::move(file));
  }
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (std::string& f : files) reg.icon_files.push_back(std::move(f));
    reg.icon_dirs.push_back(dir.value());
  }

  auto tray = std::make_unique<Tray>();
  tray->indicator = app_indicator_new_with_path(
      spec.id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.value().c_str());
  if (!tray->indicator) return make_error("tray", "cannot create the tray icon");
  tray->menu = gtk_menu_new();
  if (!tray->menu) {
    g_object_unref(tray->indicator);
    return make_error("tray", "cannot create the menu");
  }
  g_object_ref_sink(tray->menu);
  tray->id = spec.id;
  tray->items = std::move(spec.menu);
  tray->on_menu_event = std::move(spec.on_menu_event);
  for (GtkTrayMenuItem* gi : widgets) {
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), gi->widget());
    if (!GTK_IS_SEPARATOR_MENU_ITEM(gi->widget())) {
      Tray* t = tray.get();
      tray->activations.push_back(
          connect<void(GtkMenuItem*)>(gi->widget(), "activate", [t, gi](GtkMenuItem*) {
            if (t->on_menu_event) t->on_menu_event(TrayMenuEvent{gi->id(), gi->checked()});
          }));
    }
  }
  gtk_widget_show_all(tray->menu);
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  static HostWatch* host_watch = nullptr;  // one for all trays, kept until exit
  if (!host_watch) {
    host_watch = new HostWatch;
    host_watch->start();
    // The picture that reads on the panel, for the hosts that draw the file as it is.
    watch_color_scheme([](ColorScheme scheme) {
      Registry& reg = registry();
      std::lock_guard lock(reg.mutex);
      for (Tray* t : reg.trays)
        app_indicator_set_icon_full(t->indicator, icon_name_for(scheme), nullptr);
    });
  }

  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.trays.push_back(tray.release());  // kept until exit
  return {};
}

}  // namespace platform
