// GTK implementation of the application: GtkApplication (single instance over D-Bus), the
// main-thread queue, windows with their web views, the app's URI scheme and the page bridge.
//
// Threads: everything here runs on the GTK main thread except post_to_main(), which any thread may
// call, and the TaskRuntime workers owned by the application.
#include <gdk/gdkx.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include "platform/app.h"
#include "platform/bridge.h"
#include "platform/gobject_ptr.h"
#include "platform/tasks.h"

namespace platform {

namespace {

constexpr const char* kScheme = "app";
constexpr const char* kOriginPrefix = "app://localhost";

// G_CALLBACK is a macro: lambdas with commas in braces would split its argument.
template <class F>
GCallback to_cb(F* fn) {
  return reinterpret_cast<GCallback>(fn);
}

int round_half_up(double v) { return static_cast<int>(std::floor(v + 0.5)); }

class SingleInstanceExtension final : public Extension {
 public:
  explicit SingleInstanceExtension(SecondInstanceFn cb) : cb_(std::move(cb)) {}
  std::string_view name() const override { return "single-instance"; }
  bool invoke(AppHandle&, std::string_view, InvokeRequest&) override { return false; }
  SecondInstanceFn cb_;
};

}  // namespace

std::unique_ptr<Extension> single_instance_extension(SecondInstanceFn callback) {
  return std::make_unique<SingleInstanceExtension>(std::move(callback));
}

namespace {
std::mutex& exit_hooks_mu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::function<void()>>& exit_hooks() {
  static auto* hooks = new std::vector<std::function<void()>>;
  return *hooks;
}
}  // namespace

void at_process_exit(std::function<void()> hook) {
  std::lock_guard lock(exit_hooks_mu());
  exit_hooks().push_back(std::move(hook));
}

[[noreturn]] void exit_process(int code) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(exit_hooks_mu());
    hooks.swap(exit_hooks());
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
  return args;
}

void fatal_startup_error(const std::string& what, const std::string& detail) {
  std::string line = what;
  if (!detail.empty()) line += ": " + detail;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "%s\n", line.c_str());
  exit_process(101);
}

// ------------------------------------------------------------------------------------------------
class GtkApp;
class Automation;
std::unique_ptr<Automation> make_automation(GtkApp& app, const char* path);

class GtkWindowHandle final : public WindowHandle {
 public:
  GtkWindowHandle(GtkApp& app, WindowSpec spec) : app_(app), spec_(std::move(spec)) {}
  ~GtkWindowHandle() override;

  bool build(WebKitWebView* related);

  const std::string& label() const override { return spec_.label; }
  void show() override;
  void hide() override;
  void set_focus() override;
  bool is_visible() const override { return window_ && gtk_widget_get_visible(window_); }
  void set_position(double x, double y) override {
    if (window_) gtk_window_move(GTK_WINDOW(window_), round_half_up(x), round_half_up(y));
  }
  void set_size(double width, double height) override;
  void set_always_on_top(bool on) override {
    if (window_) gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  }
  void set_ignore_cursor_events(bool on) override {
    spec_.click_through = on;
    apply_input_shape();
  }
  void on_event(std::function<void(WindowEvent&)> handler) override {
    handler_ = std::move(handler);
  }

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  unsigned long xid() const;
  void load();
  void fire(WindowEventKind kind, bool* veto = nullptr);

 private:
  void apply_input_shape();

  GtkApp& app_;
  WindowSpec spec_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list; destroyed in the destructor
  WebKitWebView* view_ = nullptr;
  std::function<void(WindowEvent&)> handler_;
};

class GtkApp final : public AppHandle {
 public:
  GtkApp(AppContext ctx, AppBuilder::Impl& b);

  // ---- AppHandle
  void post_to_main(std::function<void()> fn) override;
  TaskRuntime& tasks() override { return *tasks_; }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    bridge_->emit_to(label, event, payload);
  }
  void emit_to_while(std::string_view label, std::string_view event, const Json& payload,
                     std::function<bool()> alive) override {
    bridge_->emit_to(label, event, payload, std::move(alive));
  }
  void eval_script(std::string_view label, std::string script) override;
  WindowHandle* window(std::string_view label) override;
  WindowHandle* create_window(const WindowSpec& spec) override;
  std::vector<MonitorInfo> monitors() override;
  void exit(int code) override;
  std::filesystem::path data_dir() const override { return data_dir_; }
  const std::string& identifier() const override { return ctx_.config.identifier; }
  const std::string& version() const override { return ctx_.config.version; }
  const std::string& product_name() const override { return ctx_.config.product_name; }

  [[noreturn]] void run();

  // ---- used by the window and bridge code
  WebKitWebContext* web_context() const { return web_context_.get(); }
  WebKitSettings* settings() const { return settings_.get(); }
  Bridge& bridge() { return *bridge_; }
  GtkWindowHandle* window_impl(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  std::vector<GtkWindowHandle*> all_windows() {
    std::vector<GtkWindowHandle*> out;
    for (auto& [_, w] : windows_) out.push_back(w.get());
    return out;
  }
  const AppContext& context() const { return ctx_; }
  void reload_all_views();
  void schedule_reload() {
    if (reload_pending_) return;
    reload_pending_ = true;
    g_idle_add(
        +[](gpointer self) {
          auto* app = static_cast<GtkApp*>(self);
          app->reload_pending_ = false;
          app->reload_all_views();
          return gboolean(G_SOURCE_REMOVE);
        },
        this);
  }
  void attach_bridge(const std::string& label, void* view);

 protected:
  void* state_ptr(std::type_index type) override;

 private:
  static gboolean drain_main_queue(gpointer self);
  static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self);
  void startup();
  void serve_scheme(WebKitURISchemeRequest* request);

  AppContext ctx_;
  AppBuilder::Impl& b_;
  std::unique_ptr<TaskRuntime> tasks_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Automation> automation_;
  GObjectPtr<GtkApplication> gtk_app_;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitSettings> settings_;
  std::filesystem::path data_dir_;
  std::map<std::string, std::unique_ptr<GtkWindowHandle>, std::less<>> windows_;
  bool started_ = false;
  bool reload_pending_ = false;
  int exit_code_ = 0;

  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
};

struct AppBuilder::Impl {
  std::vector<std::unique_ptr<Extension>> extensions;
  std::unordered_map<std::type_index, StatePtr> states;
  InvokeHandler invoke;
  SetupFn setup;
  SecondInstanceFn second_instance;
  bool single_instance = false;
  std::string automation_env;
};

// ------------------------------------------------------------------------------------------------
AppBuilder::AppBuilder() : impl_(std::make_unique<Impl>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder AppBuilder::plugin(std::unique_ptr<Extension> extension) && {
  if (auto* si = dynamic_cast<SingleInstanceExtension*>(extension.get())) {
    impl_->single_instance = true;
    impl_->second_instance = si->cb_;
  }
  impl_->extensions.push_back(std::move(extension));
  return std::move(*this);
}

void AppBuilder::add_state(std::type_index type, StatePtr state) {
  if (impl_->states.count(type)) fatal_startup_error("state registered twice", type.name());
  impl_->states.emplace(type, std::move(state));
}

AppBuilder AppBuilder::invoke_handler(InvokeHandler handler) && {
  impl_->invoke = std::move(handler);
  return std::move(*this);
}
AppBuilder AppBuilder::setup(SetupFn setup) && {
  impl_->setup = std::move(setup);
  return std::move(*this);
}
AppBuilder AppBuilder::automation_socket_env(std::string variable) && {
  impl_->automation_env = std::move(variable);
  return std::move(*this);
}

void AppBuilder::run(AppContext context) && {
  // The application object lives until the process ends (it is never destroyed: the process
  // exits from inside the event loop).
  auto* app = new GtkApp(std::move(context), *impl_.release());
  app->run();
}

// ------------------------------------------------------------------------------------------------
GtkApp::GtkApp(AppContext ctx, AppBuilder::Impl& b) : ctx_(std::move(ctx)), b_(b) {
  const char* xdg = g_get_user_data_dir();  // honours $XDG_DATA_HOME
  data_dir_ = std::filesystem::path(xdg) / ctx_.config.identifier;
  tasks_ = std::make_unique<TaskRuntime>(2);
  bridge_ = std::make_unique<Bridge>(*this, ctx_.permissions, b_.invoke, b_.extensions);
  bridge_->on_attach = [this](const std::string& label, void* v) { attach_bridge(label, v); };
  bridge_->set_deliver([this](std::string_view label, std::int64_t handler,
                              const std::string& text) {
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second->view()) return;
    const char* uri = webkit_web_view_get_uri(it->second->view());
    if (!Bridge::is_local_page(uri ? uri : "")) return;
    // The payload goes as a string argument and is parsed in the page: far cheaper than an
    // object literal in a script for large snapshots.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "h", g_variant_new_int64(handler));
    g_variant_builder_add(&b, "{sv}", "t", g_variant_new_string(text.c_str()));
    static constexpr char kBody[] = "window.__HOST_IPC__ && window.__HOST_IPC__.__deliver(h, t)";
    webkit_web_view_call_async_javascript_function(it->second->view(), kBody, -1,
                                                   g_variant_builder_end(&b), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  });
}

namespace {
struct MessageContext {
  GtkApp* app;
  std::string label;
  WebKitWebView* view;
};
}  // namespace

void GtkApp::attach_bridge(const std::string& label, void* view_ptr) {
  auto* view = static_cast<WebKitWebView*>(view_ptr);
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  std::string script = bridge_script(label);
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "__host_ipc",
                                                                         nullptr);
  auto* mc = new MessageContext{this, label, view};
  g_signal_connect_data(
      ucm, "script-message-with-reply-received::__host_ipc",
      to_cb(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                gpointer data) -> gboolean {
        auto* mc = static_cast<MessageContext*>(data);
        char* text = jsc_value_to_string(value);
        std::string body = text ? text : "";
        g_free(text);
        const char* uri = webkit_web_view_get_uri(mc->view);
        webkit_script_message_reply_ref(reply);
        JSCContext* jsc = jsc_value_get_context(value);
        g_object_ref(jsc);
        auto answer = [reply, jsc](bool ok, const Json& v) {
          Json wrapped = Json::object();
          wrapped["ok"] = ok;
          wrapped[ok ? "value" : "error"] = v;
          std::string out = to_wire(wrapped);
          JSCValue* result = jsc_value_new_string(jsc, out.c_str());
          webkit_script_message_reply_return_value(reply, result);
          g_object_unref(result);
          webkit_script_message_reply_unref(reply);
          g_object_unref(jsc);
        };
        // One answer, whatever happens inside: a call left unanswered would hang the page.
        auto once = std::make_shared<bool>(false);
        auto reply_once = [answer, once](bool ok, const Json& v) {
          if (*once) return;
          *once = true;
          answer(ok, v);
        };
        try {
          mc->app->bridge().handle_message(mc->label, uri ? uri : "", body, reply_once);
        } catch (const std::exception& e) {
          reply_once(false, Json(std::string("internal error: ") + e.what()));
        }
        return TRUE;
      }),
      mc, +[](gpointer data, GClosure*) { delete static_cast<MessageContext*>(data); },
      GConnectFlags(0));
  g_signal_connect(view, "load-changed",
                   to_cb(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
                     auto* mc = static_cast<MessageContext*>(data);
                     if (ev == WEBKIT_LOAD_STARTED) mc->app->bridge().page_reset(mc->label);
                   }),
                   mc);
}

void* GtkApp::state_ptr(std::type_index type) {
  auto it = b_.states.find(type);
  if (it == b_.states.end()) {
    std::fprintf(stderr, "state not managed: %s\n", type.name());
    std::abort();
  }
  return it->second.get();
}

void GtkApp::post_to_main(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(std::move(fn));
    schedule = !drain_scheduled_;
    drain_scheduled_ = true;
  }
  // An idle source always queues: the drain runs on the main loop's thread, never inline in the
  // caller (g_main_context_invoke would run it at once on a thread that owns the context).
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain_main_queue, this, nullptr);
}

gboolean GtkApp::drain_main_queue(gpointer self_ptr) {
  auto* self = static_cast<GtkApp*>(self_ptr);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->queue_mu_);
    batch.swap(self->queue_);
    self->drain_scheduled_ = false;
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[main] task failed: %s\n", e.what());
    }
  }
  return G_SOURCE_REMOVE;
}

void GtkApp::eval_script(std::string_view label, std::string script) {
  GtkWindowHandle* w = window_impl(label);
  if (!w || !w->view()) return;
  // Scripts may carry deep links (and the tokens in them): only our own pages get them.
  const char* uri = webkit_web_view_get_uri(w->view());
  if (!Bridge::is_local_page(uri ? uri : "")) return;
  webkit_web_view_evaluate_javascript(w->view(), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

WindowHandle* GtkApp::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WindowHandle* GtkApp::create_window(const WindowSpec& spec) {
  if (spec.label.empty() || windows_.count(spec.label)) return nullptr;
  WebKitWebView* related = nullptr;
  for (auto& [_, w] : windows_)
    if (w->view()) related = w->view();
  auto w = std::make_unique<GtkWindowHandle>(*this, spec);
  if (!w->build(related)) return nullptr;
  auto* raw = w.get();
  windows_.emplace(spec.label, std::move(w));
  bridge_->attach_view(spec.label, raw->view());
  raw->load();
  if (spec.visible) raw->show();
  return raw;
}

void GtkApp::reload_all_views() {
  for (auto& [label, w] : windows_) {
    bridge_->page_reset(label);
    w->load();
  }
}

std::vector<MonitorInfo> GtkApp::monitors() {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    MonitorInfo info;
    const char* model = gdk_monitor_get_model(m);
    info.name = model ? model : ("monitor-" + std::to_string(i));
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    info.geometry = {double(g.x), double(g.y), double(g.width), double(g.height)};
    info.work_area = {double(wa.x), double(wa.y), double(wa.width), double(wa.height)};
    info.scale_factor = gdk_monitor_get_scale_factor(m);
    info.primary = (m == primary);
    out.push_back(std::move(info));
  }
  return out;
}

void GtkApp::exit(int code) {
  exit_code_ = code;
  if (gtk_app_) g_application_quit(G_APPLICATION(gtk_app_.get()));
}

int GtkApp::on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self_ptr) {
  auto* self = static_cast<GtkApp*>(self_ptr);
  if (g_application_command_line_get_is_remote(cl)) {
    // A second launch: hand its arguments to the running instance; the second process exits 0.
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    std::string dir = cwd ? cwd : "";
    if (self->b_.second_instance) {
      try {
        self->b_.second_instance(*self, args, dir);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[second-instance] failed: %s\n", e.what());
      }
    }
    return 0;
  }
  if (!self->started_) {
    self->started_ = true;
    self->startup();
  }
  return 0;
}

void GtkApp::serve_scheme(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> served;
  if (ctx_.assets) served = serve_request(*ctx_.assets, path ? path : "");
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* bytes_vec = new std::vector<std::uint8_t>(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      bytes_vec->data(), bytes_vec->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes_vec);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkApp::startup() {
  // One web context, one settings object for every view (D15: hidden pages keep exact time).
  web_context_.reset(webkit_web_context_new());
  webkit_web_context_register_uri_scheme(
      web_context_.get(), kScheme,
      [](WebKitURISchemeRequest* req, gpointer self) {
        static_cast<GtkApp*>(self)->serve_scheme(req);
      },
      this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  settings_.reset(webkit_settings_new());
  webkit_settings_set_hardware_acceleration_policy(settings_.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings_.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings_.get(), FALSE);
  {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* f = webkit_feature_list_get(features, i);
      if (g_strcmp0(webkit_feature_get_identifier(f), "HiddenPageDOMTimerThrottling") == 0) {
        webkit_settings_set_feature_enabled(settings_.get(), f, FALSE);
        found = true;
      }
    }
    webkit_feature_list_unref(features);
    if (!found)
      std::fprintf(stderr, "[webview] hidden-page timer throttling cannot be turned off\n");
  }

  for (auto& ext : b_.extensions) {
    auto it = ctx_.config.extension_settings.find(std::string(ext->name()));
    Json settings = it == ctx_.config.extension_settings.end() ? Json::object() : it->second;
    if (auto r = ext->init(*this, settings); !r)
      fatal_startup_error("failed to run application",
                          "extension " + std::string(ext->name()) + ": " + r.error().message);
  }

  if (!b_.automation_env.empty()) {
    if (const char* path = g_getenv(b_.automation_env.c_str()); path && *path)
      automation_ = make_automation(*this, path);
  }

  if (b_.setup) {
    Result<void> r = make_error("setup", "threw");
    try {
      r = b_.setup(*this);
    } catch (const std::exception& e) {
      r = make_error("setup", e.what());
    }
    if (!r) fatal_startup_error("failed to run application", "setup: " + r.error().message);
  }
}

void GtkApp::run() {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr))
    fatal_startup_error("failed to run application", "cannot open the X11 display");
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!b_.single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  gtk_app_.reset(gtk_application_new(ctx_.config.identifier.c_str(), flags));
  g_signal_connect(gtk_app_.get(), "command-line", G_CALLBACK(&GtkApp::on_command_line), this);
  // The first instance keeps running with or without windows until exit() is asked.
  g_signal_connect(gtk_app_.get(), "startup",
                   to_cb(+[](GApplication* a, gpointer) { g_application_hold(a); }), nullptr);

  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(gtk_app_.get()), nullptr, &err)) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    fatal_startup_error("failed to run application", msg);
  }
  // The argv GApplication forwards is the real one of this process.
  int argc = 0;
  std::vector<std::string> args = process_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(gtk_app_.get()), argc, argv.data());
  exit_process(exit_code_ != 0 ? exit_code_ : status);
}

// ------------------------------------------------------------------------------------------------
GtkWindowHandle::~GtkWindowHandle() {
  if (window_) gtk_widget_destroy(window_);
}

bool GtkWindowHandle::build(WebKitWebView* related) {
  window_ = gtk_window_new(spec_.popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  if (!window_) return false;
  GtkWindow* win = GTK_WINDOW(window_);
  if (!spec_.title.empty()) gtk_window_set_title(win, spec_.title.c_str());
  gtk_window_set_resizable(win, spec_.resizable);
  gtk_window_set_decorated(win, spec_.decorations);
  gtk_window_set_keep_above(win, spec_.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, spec_.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, spec_.skip_taskbar);
  if (!spec_.focusable) {
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
  }
  if (spec_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (const Image* icon =
          app_.context().default_window_icon ? &*app_.context().default_window_icon : nullptr) {
    GdkPixbuf* pb =
        gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width),
                                 int(icon->height), int(icon->width) * 4, nullptr, nullptr);
    if (pb) {
      gtk_window_set_icon(win, pb);
      g_object_unref(pb);
    }
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (related) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                         app_.settings(), "user-content-manager", ucm, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                         "settings", app_.settings(), "user-content-manager", ucm,
                                         nullptr));
  }
  g_object_unref(ucm);  // the view holds it
  if (spec_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_widget_set_size_request(GTK_WIDGET(view_), round_half_up(spec_.width),
                              round_half_up(spec_.height));
  gtk_window_set_default_size(win, round_half_up(spec_.width), round_half_up(spec_.height));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  if (spec_.x && spec_.y) {
    gtk_window_move(win, round_half_up(*spec_.x), round_half_up(*spec_.y));
  } else if (spec_.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }

  // Our views show our pages only: navigations elsewhere (in any frame) and new windows are
  // refused, so no foreign document ever runs next to the bridge. Links open in the browser
  // through the shell extension instead.
  g_signal_connect(view_, "decide-policy",
                   to_cb(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                             gpointer) -> gboolean {
                     if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                     if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     WebKitNavigationAction* a =
                         webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(d));
                     WebKitURIRequest* r = webkit_navigation_action_get_request(a);
                     const char* uri = r ? webkit_uri_request_get_uri(r) : nullptr;
                     if (!Bridge::is_local_page(uri ? uri : "")) {
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window_, "delete-event", to_cb(+[](GtkWidget*, GdkEvent*, gpointer self) {
                     bool veto = false;
                     static_cast<GtkWindowHandle*>(self)->fire(WindowEventKind::CloseRequested,
                                                               &veto);
                     return gboolean(veto);
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", to_cb(+[](GtkWidget*, GdkEvent*, gpointer self) {
                     static_cast<GtkWindowHandle*>(self)->fire(WindowEventKind::Focused);
                     return gboolean(FALSE);
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", to_cb(+[](GtkWidget*, GdkEvent*, gpointer self) {
                     static_cast<GtkWindowHandle*>(self)->fire(WindowEventKind::Blurred);
                     return gboolean(FALSE);
                   }),
                   this);
  g_signal_connect(window_, "realize", to_cb(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkWindowHandle*>(self)->apply_input_shape();
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   to_cb(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer a) {
                     // Reload on idle: the view must not be reloaded from inside its own signal.
                     // Both views share the process, so one crash signals twice: reload once.
                     static_cast<GtkApp*>(a)->schedule_reload();
                   }),
                   &app_);
  return true;
}

void GtkWindowHandle::fire(WindowEventKind kind, bool* veto) {
  if (kind == WindowEventKind::Focused || kind == WindowEventKind::Blurred)
    app_.bridge().window_focus_changed(spec_.label, kind == WindowEventKind::Focused);
  if (!handler_) return;
  WindowEvent e{kind, veto};
  try {
    handler_(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[window] event handler failed: %s\n", ex.what());
  }
}

void GtkWindowHandle::apply_input_shape() {
  if (!window_) return;
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw) return;
  if (spec_.click_through) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gw, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
  }
}

unsigned long GtkWindowHandle::xid() const {
  if (!window_) return 0;
  GdkWindow* gw = gtk_widget_get_window(window_);
  return gw ? GDK_WINDOW_XID(gw) : 0;
}

void GtkWindowHandle::load() {
  std::string uri = std::string(kOriginPrefix) + spec_.path;
  webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkWindowHandle::show() {
  if (!window_) return;
  gtk_widget_show(window_);
  apply_input_shape();
  if (spec_.popup) gdk_window_raise(gtk_widget_get_window(window_));
}

void GtkWindowHandle::hide() {
  if (window_) gtk_widget_hide(window_);
}

void GtkWindowHandle::set_focus() {
  if (!window_ || !spec_.focusable) return;
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkWindowHandle::set_size(double width, double height) {
  if (!window_) return;
  spec_.width = width;
  spec_.height = height;
  gtk_widget_set_size_request(GTK_WIDGET(view_), round_half_up(width), round_half_up(height));
  gtk_window_resize(GTK_WINDOW(window_), round_half_up(width), round_half_up(height));
}

// ------------------------------------------------------------------------------------------------
// Automation socket for the system tests: a Unix stream socket (0600) named by an environment
// variable. One JSON request per line, one JSON answer per line:
//   {"op":"eval","label":L,"script":S}  -> runs S as an async function body in page L
//   {"op":"windows"}                     -> [{"label","visible","xid"}]
// It is only opened when the variable is set by whoever starts the process.
class Automation {
 public:
  Automation(GtkApp& app, std::string path) : app_(app), path_(std::move(path)) {
    ::unlink(path_.c_str());
    service_.reset(g_socket_service_new());
    GSocketAddress* addr = g_unix_socket_address_new(path_.c_str());
    mode_t old = ::umask(0077);
    GError* err = nullptr;
    gboolean ok =
        g_socket_listener_add_address(G_SOCKET_LISTENER(service_.get()), addr, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
    ::umask(old);
    g_object_unref(addr);
    if (!ok) {
      std::fprintf(stderr, "[automation] cannot listen: %s\n", err ? err->message : "?");
      if (err) g_error_free(err);
      return;
    }
    g_signal_connect(service_.get(), "incoming", G_CALLBACK(&Automation::on_incoming), this);
    g_socket_service_start(service_.get());
  }

 private:
  struct Conn {
    Automation* self;
    GSocketConnection* conn;
    GDataInputStream* in;
    GOutputStream* out;
  };

  static gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer self) {
    auto* c = new Conn{static_cast<Automation*>(self), G_SOCKET_CONNECTION(g_object_ref(conn)),
                       g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn))),
                       g_io_stream_get_output_stream(G_IO_STREAM(conn))};
    read_next(c);
    return TRUE;
  }

  static void read_next(Conn* c) {
    g_data_input_stream_read_line_async(
        c->in, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Conn*>(data);
          gsize len = 0;
          char* line =
              g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(src), res, &len, nullptr);
          if (!line) {
            g_object_unref(c->in);
            g_object_unref(c->conn);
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
      webkit_web_view_call_async_javascript_function(
          w->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          +[](GObject* src, GAsyncResult* res, gpointer data) {
            auto* c = static_cast<Conn*>(data);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
              std::string msg = err ? err->message : "failed";
              if (err) g_error_free(err);
              write_answer(c, Json{{"ok", false}, {"error", msg}});
              return;
            }
            Json value = nullptr;
            if (!jsc_value_is_undefined(v)) {
              char* json = jsc_value_to_json(v, 0);
              if (json) {
                Json parsed;
                if (parse_json(json, parsed)) value = std::move(parsed);
                g_free(json);
              }
            }
            g_object_unref(v);
            write_answer(c, Json{{"ok", true}, {"value", value}});
          },
          c);
      return;
    }
    write_answer(c, Json{{"ok", false}, {"error", "unknown op"}});
  }

  GtkApp& app_;
  std::string path_;
  GObjectPtr<GSocketService> service_;
};

std::unique_ptr<Automation> make_automation(GtkApp& app, const char* path) {
  return std::make_unique<Automation>(app, path);
}

}  // namespace platform
