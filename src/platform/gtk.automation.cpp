// Automation socket for the system tests (see automation.h): a Unix stream socket (0600). One
// JSON request per line, one JSON answer per line:
//   {"op":"eval","label":L,"script":S}  -> runs S as an async function body in page L
//   {"op":"windows"}                     -> [{"label","visible","xid"}]
//   {"op":"loaded","shown":L}            -> {"at": t} once the load event of every window's page
//                                           has ended and window L is mapped; the answer waits
//                                           for that. t: seconds on CLOCK_MONOTONIC at which the
//                                           last of those happened, taken from the events
//                                           themselves, so how often a client asks never moves it.
//   {"op":"probe","name":N}              -> the value of the probe N that the test build named
// Main thread: the socket service dispatches on the main loop.
#include <gio/gunixsocketaddress.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "platform/automation.h"
#include "platform/gtk.app.impl.h"
#include "platform/log_value.h"
#include "platform/process_exit.h"

namespace platform {

namespace {

// The socket file this process made: removed at the end only while the path still is that file.
struct SocketFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;

  void remove_if_ours() const {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev &&
        st.st_ino == ino)
      ::unlink(path.c_str());
  }
};

// A socket file of this user on which nobody listens: what an earlier run left behind when it
// could not remove it (it was killed). Only such a file is replaced; nothing else at the path is
// ever touched.
bool is_stale_own_socket(const std::string& path, const struct stat& st) {
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  return rc != 0 && err == ECONNREFUSED;
}

class UnixAutomation final : public Automation {
 public:
  UnixAutomation(GtkApp& app, std::string path, AutomationProbes probes)
      : app_(app), path_(std::move(path)), probes_(std::move(probes)) {}
  ~UnixAutomation() override {
    if (load_hook_) g_signal_remove_emission_hook(load_signal_, load_hook_);
    if (map_hook_) g_signal_remove_emission_hook(map_signal_, map_hook_);
  }

  bool listen() {
    // bind() refuses a path that exists; asking first gives the clearer line, and lets a stale
    // socket of ours go.
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0) {
      if (!is_stale_own_socket(path_, st)) {
        std::fprintf(stderr, "[automation] not listening: %s exists\n", log_value(path_).c_str());
        return false;
      }
      ::unlink(path_.c_str());
    }
    service_.reset(g_socket_service_new());
    GObjectPtr<GSocketAddress> addr(g_unix_socket_address_new(path_.c_str()));
    mode_t old = ::umask(0077);
    GErrorPtr err;
    gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service_.get()), addr.get(),
                                                G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                                nullptr, nullptr, out(err));
    ::umask(old);
    if (!ok) {
      std::fprintf(stderr, "[automation] cannot listen on %s: %s\n", log_value(path_).c_str(),
                   log_value(to_error(err, "automation", "?").message).c_str());
      return false;
    }
    SocketFile file{path_};
    if (::lstat(path_.c_str(), &st) == 0) {
      file.dev = st.st_dev;
      file.ino = st.st_ino;
    }
    // Run at an exit, a terminating signal and before a restart's exec.
    at_process_exit([file] { file.remove_if_ours(); });
    incoming_ = connect<gboolean(GSocketService*, GSocketConnection*, GObject*)>(
        service_.get(), "incoming", [this](GSocketService*, GSocketConnection* conn, GObject*) {
          on_incoming(conn);
          return gboolean(TRUE);
        });
    g_socket_service_start(service_.get());
    watch_start();
    return true;
  }

 private:
  // One client connection; deleted when its input ends.
  struct Conn {
    UnixAutomation* self;
    GObjectPtr<GSocketConnection> conn;
    GObjectPtr<GDataInputStream> in;
    GOutputStream* out;  // owned by the connection
  };

  void on_incoming(GSocketConnection* conn) {
    auto* c = new Conn{this, GObjectPtr<GSocketConnection>(G_SOCKET_CONNECTION(g_object_ref(conn))),
                       GObjectPtr<GDataInputStream>(g_data_input_stream_new(
                           g_io_stream_get_input_stream(G_IO_STREAM(conn)))),
                       g_io_stream_get_output_stream(G_IO_STREAM(conn))};
    read_next(c);
  }

  static void read_next(Conn* c) {
    g_data_input_stream_read_line_async(
        c->in.get(), G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Conn*>(data);
          gsize len = 0;
          char* line =
              g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(src), res, &len, nullptr);
          if (!line) {
            delete c;
            return;
          }
          std::string text(line, len);
          g_free(line);
          try {
            c->self->handle(c, text);
          } catch (const std::exception& e) {
            write_answer(c,
                         Json{{"ok", false}, {"error", std::string("bad request: ") + e.what()}});
          }
        },
        c);
  }

  static void write_answer(Conn* c, const Json& answer) {
    std::string out = to_wire(answer) + "\n";
    g_output_stream_write_all(c->out, out.data(), out.size(), nullptr, nullptr, nullptr);
    read_next(c);
  }

  void handle(Conn* c, const std::string& text) {
    Json req;
    if (!parse_json(text, req) || !req.is_object()) {
      write_answer(c, Json{{"ok", false}, {"error", "bad request"}});
      return;
    }
    auto text_of = [&](const char* key) {
      auto it = req.find(key);
      return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string op = text_of("op");
    if (op == "windows") {
      Json list = Json::array();
      for (GtkWindowHandle* w : app_.all_windows())
        list.push_back({{"label", w->label()}, {"visible", w->is_visible()}, {"xid", w->xid()}});
      write_answer(c, Json{{"ok", true}, {"value", list}});
      return;
    }
    if (op == "eval") {
      GtkWindowHandle* w = app_.window_impl(text_of("label"));
      if (!w || !w->view()) {
        write_answer(c, Json{{"ok", false}, {"error", "no such window"}});
        return;
      }
      std::string script = text_of("script");
      webkit_web_view_call_async_javascript_function(w->view(), script.c_str(), -1, nullptr,
                                                     nullptr, nullptr, nullptr, &on_evaluated, c);
      return;
    }
    if (op == "probe") {
      auto probe = probes_.find(text_of("name"));
      if (probe == probes_.end()) {
        write_answer(c, Json{{"ok", false}, {"error", "no such probe"}});
        return;
      }
      write_answer(c, Json{{"ok", true}, {"value", probe->second()}});
      return;
    }
    if (op == "loaded") {
      waiting_.push_back({c, text_of("shown")});
      answer_waiting();
      return;
    }
    write_answer(c, Json{{"ok", false}, {"error", "unknown op"}});
  }

  // Every view's load-finished and every toplevel's map-event, whoever connected to them or not:
  // emission hooks see each emission of the signal on any instance.
  void watch_start() {
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
    load_signal_ = g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW);
    map_signal_ = g_signal_lookup("map-event", GTK_TYPE_WIDGET);
    load_hook_ = g_signal_add_emission_hook(
        load_signal_, 0,
        +[](GSignalInvocationHint*, guint n, const GValue* values, gpointer data) -> gboolean {
          auto* self = static_cast<UnixAutomation*>(data);
          const void* view = n >= 2 ? g_value_get_object(&values[0]) : nullptr;
          if (!view) return TRUE;
          const int ev = g_value_get_enum(&values[1]);
          if (ev == WEBKIT_LOAD_STARTED) self->load_times_.erase(view);
          if (ev == WEBKIT_LOAD_FINISHED) self->await_load_event(WEBKIT_WEB_VIEW(view));
          return TRUE;
        },
        this, nullptr);
    map_hook_ = g_signal_add_emission_hook(
        map_signal_, 0,
        +[](GSignalInvocationHint*, guint n, const GValue* values, gpointer data) -> gboolean {
          auto* self = static_cast<UnixAutomation*>(data);
          if (n >= 1) self->seen(self->map_times_, g_value_get_object(&values[0]));
          return TRUE;
        },
        this, nullptr);
  }

  using Times = std::map<const void*, gint64>;

  // The view's load-finished comes as soon as its document is in, before the page's own load
  // event (its scripts, fonts and images); a page counts as loaded at the end of that event,
  // which the page's own clock tells, carried over to the monotonic clock.
  void await_load_event(WebKitWebView* view) {
    static constexpr char kScript[] =
        "if (document.readyState !== 'complete')"
        "  await new Promise((r) => addEventListener('load', r, { once: true }));"
        "await new Promise((r) => setTimeout(r, 0));"
        "const n = performance.getEntriesByType('navigation')[0];"
        "return performance.timeOrigin + (n && n.loadEventEnd > 0 ? n.loadEventEnd : "
        "performance.now());";
    struct Ask {
      UnixAutomation* self;
      GObjectPtr<WebKitWebView> view;
    };
    auto* ask = new Ask{this, GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view)))};
    webkit_web_view_call_async_javascript_function(
        view, kScript, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
          GObjectPtr<JSCValue> v(webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(src), res, nullptr));
          if (!v || !jsc_value_is_number(v.get())) return;
          const double epoch_ms = jsc_value_to_double(v.get());
          const gint64 ago = g_get_real_time() - gint64(epoch_ms * 1000.0);
          ask->self->seen(ask->self->load_times_, ask->view.get(),
                          g_get_monotonic_time() - std::max<gint64>(ago, 0));
        },
        ask);
  }

  void seen(Times& times, const void* instance, gint64 at = g_get_monotonic_time()) {
    times[instance] = at;
    answer_waiting();
  }

  // The time at which every window's page was loaded and window `shown` was mapped, once so.
  std::optional<gint64> loaded_at(const std::string& shown) {
    gint64 at = 0;
    bool has_shown = false;
    for (GtkWindowHandle* w : app_.all_windows()) {
      if (!w->view()) continue;
      auto loaded = load_times_.find(w->view());
      if (loaded == load_times_.end()) return std::nullopt;
      at = std::max(at, loaded->second);
      if (w->label() != shown) continue;
      auto mapped = map_times_.find(gtk_widget_get_toplevel(GTK_WIDGET(w->view())));
      if (mapped == map_times_.end() || !w->is_visible()) return std::nullopt;
      at = std::max(at, mapped->second);
      has_shown = true;
    }
    if (!has_shown) return std::nullopt;
    return at;
  }

  void answer_waiting() {
    std::vector<Waiting> still;
    for (const Waiting& w : waiting_) {
      if (auto at = loaded_at(w.shown)) {
        write_answer(w.conn, Json{{"ok", true}, {"value", {{"at", double(*at) / 1e6}}}});
      } else {
        still.push_back(w);
      }
    }
    waiting_ = std::move(still);
  }

  static void on_evaluated(GObject* src, GAsyncResult* res, gpointer data) {
    auto* c = static_cast<Conn*>(data);
    GErrorPtr err;
    GObjectPtr<JSCValue> v(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, out(err)));
    if (!v) {
      write_answer(c,
                   Json{{"ok", false}, {"error", to_error(err, "automation", "failed").message}});
      return;
    }
    Json value = nullptr;
    if (!jsc_value_is_undefined(v.get())) {
      if (char* json = jsc_value_to_json(v.get(), 0)) {
        Json parsed;
        if (parse_json(json, parsed)) value = std::move(parsed);
        g_free(json);
      }
    }
    write_answer(c, Json{{"ok", true}, {"value", value}});
  }

  struct Waiting {
    Conn* conn;
    std::string shown;
  };

  GtkApp& app_;
  std::string path_;
  AutomationProbes probes_;
  guint load_signal_ = 0;
  guint map_signal_ = 0;
  gulong load_hook_ = 0;
  gulong map_hook_ = 0;
  Times load_times_;
  Times map_times_;
  std::vector<Waiting> waiting_;
  GObjectPtr<GSocketService> service_;
  SignalConnection incoming_;
};

}  // namespace

std::unique_ptr<Automation> open_automation_socket(AppHandle& app, const std::string& path,
                                                   AutomationProbes probes) {
  // Only the GTK application runs this code (AppBuilder::automation hands it its own handle).
  auto automation =
      std::make_unique<UnixAutomation>(static_cast<GtkApp&>(app), path, std::move(probes));
  if (!automation->listen()) return nullptr;
  return automation;
}

}  // namespace platform
