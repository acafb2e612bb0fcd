// Automation socket for the system tests (see automation.h): a Unix stream socket (0600). One
// JSON request per line, one JSON answer per line:
//   {"op":"eval","label":L,"script":S}  -> runs S as an async function body in page L
//   {"op":"windows"}                     -> [{"label","visible","xid","uri","loading"}]: "uri" the
//                                           address the view shows, "loading" whether it loads one
//   {"op":"loaded","shown":L}            -> {"at": t} once the load event of every window's page
//                                           has ended and window L is mapped; the answer waits
//                                           for that. t: seconds on CLOCK_MONOTONIC at which the
//                                           last of those happened, taken from the events
//                                           themselves, so how often a client asks never moves it.
//   {"op":"probe","name":N}              -> the value of the probe N that the test build named
//   {"op":"navigations","label":L}      -> [{"uri","refused"}]: the navigations that page L's view
//                                           was asked to let through since the first such request
//                                           for L, oldest first. "refused": the view's own handlers
//                                           decided it (they decide only what they refuse) instead
//                                           of leaving it to the engine's default, which lets it
//                                           go.
//   {"op":"foreign_page","label":L,"url":U} -> {"uri": the view's address} once U has loaded in
//                                           page L's view as if the rule that keeps a view on our
//                                           pages, and the bridge's reset of a page that loads,
//                                           had both failed: the page's listeners and its ready
//                                           state stay those of the page before. For the tests of
//                                           the last guards behind them; the view's own handlers
//                                           of the two signals are held for that one load.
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
    if (policy_hook_) g_signal_remove_emission_hook(policy_signal_, policy_hook_);
    for (auto& [view, watched] : navigations_)
      g_signal_handler_disconnect(watched.view.get(), watched.left_open);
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
      for (GtkWindowHandle* w : app_.all_windows()) {
        WebKitWebView* view = w->view();
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        list.push_back({{"label", w->label()},
                        {"visible", w->is_visible()},
                        {"xid", w->xid()},
                        {"uri", uri ? uri : ""},
                        {"loading", view && webkit_web_view_is_loading(view)}});
      }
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
    if (op == "navigations") {
      GtkWindowHandle* w = app_.window_impl(text_of("label"));
      if (!w || !w->view()) {
        write_answer(c, Json{{"ok", false}, {"error", "no such window"}});
        return;
      }
      write_answer(c, Json{{"ok", true}, {"value", navigations_of(w->view())}});
      return;
    }
    if (op == "foreign_page") {
      GtkWindowHandle* w = app_.window_impl(text_of("label"));
      if (!w || !w->view()) {
        write_answer(c, Json{{"ok", false}, {"error", "no such window"}});
        return;
      }
      load_foreign(c, w->view(), text_of("url"));
      return;
    }
    if (op == "loaded") {
      waiting_.push_back({c, text_of("shown")});
      answer_waiting();
      return;
    }
    write_answer(c, Json{{"ok", false}, {"error", "unknown op"}});
  }

  // Holds every handler of the view's "decide-policy" and "load-changed" (the view's rule of local
  // pages, the bridge's page reset, the window's drawing check) while `url` loads, and answers
  // once the load has finished, failed or not; from then on they run as before.
  static void load_foreign(Conn* c, WebKitWebView* view, const std::string& url) {
    struct Load {
      Conn* c;
      std::vector<gulong> held;
      gulong watch = 0;
    };
    auto* load = new Load{c, {}};
    for (const char* signal : {"decide-policy", "load-changed"}) {
      const guint id = g_signal_lookup(signal, WEBKIT_TYPE_WEB_VIEW);
      while (gulong h = g_signal_handler_find(
                 view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), id, 0,
                 nullptr, nullptr, nullptr)) {
        g_signal_handler_block(view, h);
        load->held.push_back(h);
      }
    }
    // Connected after the hold, so it is not held itself.
    load->watch = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
          if (ev != WEBKIT_LOAD_FINISHED) return;
          auto* load = static_cast<Load*>(data);
          g_signal_handler_disconnect(v, load->watch);
          for (gulong h : load->held) g_signal_handler_unblock(v, h);
          const char* uri = webkit_web_view_get_uri(v);
          write_answer(load->c, Json{{"ok", true}, {"value", {{"uri", uri ? uri : ""}}}});
          delete load;
        }),
        load);
    webkit_web_view_load_uri(view, url.c_str());
  }

  // The navigations asked of `view` since the first call for it, which starts the watch: every
  // emission of "decide-policy" for a navigation is noted first (an emission hook runs before
  // any handler), and a handler connected now, after the view's own, sees those that they left
  // open.
  Json navigations_of(WebKitWebView* view) {
    auto [it, added] = navigations_.try_emplace(view);
    if (added) {
      it->second.view.reset(WEBKIT_WEB_VIEW(g_object_ref(view)));
      it->second.left_open = g_signal_connect(
          view, "decide-policy",
          G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision*, WebKitPolicyDecisionType t,
                         gpointer data) -> gboolean {
            auto& seen = static_cast<UnixAutomation*>(data)->navigations_[v].seen;
            if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !seen.empty())
              seen.back().left_open = true;
            return FALSE;
          }),
          this);
    }
    Json list = Json::array();
    for (const Navigation& n : it->second.seen)
      list.push_back({{"uri", n.uri}, {"refused", !n.left_open}});
    return list;
  }

  void note_navigation(WebKitWebView* view, WebKitPolicyDecision* decision) {
    auto it = navigations_.find(view);
    if (it == navigations_.end()) return;
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* r = a ? webkit_navigation_action_get_request(a) : nullptr;
    const char* uri = r ? webkit_uri_request_get_uri(r) : nullptr;
    it->second.seen.push_back({uri ? uri : "", false});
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
    policy_signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    policy_hook_ = g_signal_add_emission_hook(
        policy_signal_, 0,
        +[](GSignalInvocationHint*, guint n, const GValue* values, gpointer data) -> gboolean {
          if (n >= 3 &&
              g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            static_cast<UnixAutomation*>(data)->note_navigation(
                WEBKIT_WEB_VIEW(g_value_get_object(&values[0])),
                WEBKIT_POLICY_DECISION(g_value_get_object(&values[1])));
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
  guint policy_signal_ = 0;
  gulong load_hook_ = 0;
  gulong map_hook_ = 0;
  gulong policy_hook_ = 0;
  struct Navigation {
    std::string uri;
    bool left_open;  // the view's own handlers left the decision to the engine's default
  };
  struct WatchedView {
    GObjectPtr<WebKitWebView> view;  // held, so the handler can be disconnected at the end
    std::vector<Navigation> seen;
    gulong left_open = 0;  // the handler after the view's own
  };
  std::map<WebKitWebView*, WatchedView> navigations_;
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
