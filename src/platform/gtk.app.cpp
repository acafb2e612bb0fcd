// The application on GtkApplication: the builder, single instance over D-Bus, the main-thread
// queue, start-up (web context, extensions, a test build's automation service, setup) and the event
// loop. The windows, views, scheme and bridge attachment live in their own files.
//
// Threads: everything here runs on the GTK main thread except post_to_main(), which any thread may
// call, and the TaskRuntime workers owned by the application.
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/descriptors.h"
#include "platform/gtk.app.impl.h"
#include "platform/log_value.h"
#include "platform/process_exit.h"

namespace platform {

namespace {

class SingleInstanceExtension final : public Extension {
 public:
  explicit SingleInstanceExtension(SecondInstanceFn cb) : cb_(std::move(cb)) {}
  std::string_view name() const override { return "single-instance"; }
  bool invoke(AppHandle&, std::string_view, InvokeRequest&) override { return false; }
  SecondInstanceFn cb_;
};

// A terminating signal ends the run as an exit does (the exit hooks end the held child processes
// and remove the run's files), then ends the process by that same signal, so the parent sees the
// wait status it would have seen. On the main loop: the hooks are not safe in a signal handler.
gboolean on_terminating_signal(gpointer sig) {
  run_exit_hooks();
  std::fflush(nullptr);
  ::signal(GPOINTER_TO_INT(sig), SIG_DFL);
  ::raise(GPOINTER_TO_INT(sig));
  return G_SOURCE_REMOVE;
}

}  // namespace

int round_half_up(double v) { return static_cast<int>(std::floor(v + 0.5)); }

std::unique_ptr<Extension> single_instance_extension(SecondInstanceFn callback) {
  return std::make_unique<SingleInstanceExtension>(std::move(callback));
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Each argument ends with a NUL.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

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
AppBuilder AppBuilder::automation(AutomationStart start) && {
  impl_->automation = std::move(start);
  return std::move(*this);
}
AppBuilder AppBuilder::bridge_values(Json values) && {
  impl_->bridge_values = std::move(values);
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
  bridge_ =
      std::make_unique<Bridge>(*this, ctx_.permissions, b_.invoke, b_.extensions, web_bridge_);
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
      std::fprintf(stderr, "[main] task failed: %s\n", log_value(e.what()).c_str());
    }
  }
  return G_SOURCE_REMOVE;
}

void GtkApp::eval_script(std::string_view label, std::string script) {
  GtkWindowHandle* w = window_impl(label);
  // Scripts may carry deep links (and the tokens in them): only our own pages get them.
  if (w && w->view()) evaluate_in_local_page(w->view(), script);
}

GtkWindowHandle* GtkApp::window_impl(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<GtkWindowHandle*> GtkApp::all_windows() {
  std::vector<GtkWindowHandle*> out;
  for (auto& [_, w] : windows_) out.push_back(w.get());
  return out;
}

WindowHandle* GtkApp::create_window(const WindowSpec& spec) {
  if (spec.label.empty() || windows_.count(spec.label)) return nullptr;
  WebKitWebView* related = nullptr;
  for (auto& [_, w] : windows_)
    if (w->view()) related = w->view();
  auto w = std::make_unique<GtkWindowHandle>(*this, spec);
  const Image* icon = ctx_.default_window_icon ? &*ctx_.default_window_icon : nullptr;
  if (!w->build(web_, related, icon)) return nullptr;
  auto* raw = w.get();
  windows_.emplace(spec.label, std::move(w));
  bridge_->add_page(spec.label);
  web_bridge_.attach(*bridge_, spec.label, raw->view(), b_.bridge_values);
  raw->load();
  if (spec.visible) raw->show();
  return raw;
}

void GtkApp::schedule_reload() {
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

void GtkApp::reload_all_views() {
  // The loads start a new web process, which holds every descriptor not marked.
  mark_descriptors_close_on_exec();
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

int GtkApp::on_command_line(GApplicationCommandLine* cl) {
  if (g_application_command_line_get_is_remote(cl)) {
    // A second launch: hand its arguments to the running instance; the second process exits 0.
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    std::string dir = cwd ? cwd : "";
    if (b_.second_instance) {
      // The second process's GtkApplication forwards its DESKTOP_STARTUP_ID in the platform data.
      launch_startup_id_.clear();
      if (GVariant* data = g_application_command_line_get_platform_data(cl)) {
        const char* id = nullptr;
        if (g_variant_lookup(data, "desktop-startup-id", "&s", &id) && id &&
            g_utf8_validate(id, -1, nullptr))
          launch_startup_id_ = id;
        g_variant_unref(data);
      }
      try {
        b_.second_instance(*this, args, dir);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[second-instance] failed: %s\n", log_value(e.what()).c_str());
      }
      launch_startup_id_.clear();
    }
    return 0;
  }
  if (!started_) {
    started_ = true;
    startup();
  }
  return 0;
}

void GtkApp::startup() {
  web_ = make_web_shared(ctx_.assets.get());

  for (auto& ext : b_.extensions) {
    if (auto r = ext->init(*this); !r)
      fatal_startup_error("failed to run application",
                          "extension " + std::string(ext->name()) + ": " + r.error().message);
  }

  if (b_.automation) automation_ = b_.automation(*this);

  if (b_.setup) {
    Result<void> r = make_error("setup", "threw");
    try {
      r = b_.setup(*this);
    } catch (const std::exception& e) {
      r = make_error("setup", e.what());
    }
    if (!r) fatal_startup_error("failed to run application", "setup: " + r.error().message);
  }
  // What the libraries opened while starting (the page engine's random sources among them).
  mark_descriptors_close_on_exec();
}

void GtkApp::run() {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr))
    fatal_startup_error("failed to run application", "cannot open the X11 display");
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!b_.single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  gtk_app_.reset(gtk_application_new(ctx_.config.identifier.c_str(), flags));
  app_signals_.push_back(connect<int(GApplication*, GApplicationCommandLine*)>(
      gtk_app_.get(), "command-line",
      [this](GApplication*, GApplicationCommandLine* cl) { return on_command_line(cl); }));
  // The first instance keeps running with or without windows until exit() is asked.
  app_signals_.push_back(connect<void(GApplication*)>(
      gtk_app_.get(), "startup", [](GApplication* a) { g_application_hold(a); }));

  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, &on_terminating_signal, GINT_TO_POINTER(sig));

  GErrorPtr err;
  if (!g_application_register(G_APPLICATION(gtk_app_.get()), nullptr, out(err)))
    fatal_startup_error("failed to run application", to_error(err, "gtk", "unknown error").message);
  // The argv GApplication forwards is the real one of this process.
  std::vector<std::string> args = process_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(gtk_app_.get()), argc, argv.data());
  exit_process(exit_code_ != 0 ? exit_code_ : status);
}

}  // namespace platform
