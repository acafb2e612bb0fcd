#pragma once
// Private to the GTK implementation of the application (the gtk.*/wkg.* files of src/platform):
// the application object and its queue, the windows, the views, the app's URI scheme and the WebKit
// side of the page bridge; the test build's automation socket (gtk.automation.cpp) uses it too.
// Nothing outside these files includes it.
//
// Thread: everything here belongs to the GTK main thread, except GtkApp::post_to_main(), which any
// thread may call, and the TaskRuntime workers owned by the application.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/app.h"
#include "platform/bridge.h"
#include "platform/gobject_ptr.h"
#include "platform/gtk.utils.h"
#include "platform/tasks.h"

namespace platform {

class GtkApp;

// GTK takes whole logical pixels: sizes and positions are rounded half up at the call.
int round_half_up(double v);

// ---- wkg.scheme.cpp: the app's URI scheme, from which our pages are served.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";  // + a page path = its address

// Registers the scheme on `context` as secure and CORS-enabled, served from `assets` (null: every
// request fails as not found). `assets` outlives the context.
void register_app_scheme(WebKitWebContext* context, const AssetProvider* assets);

// ---- wkg.drawing.cpp: the views' drawing path.
// Puts the views' shared settings on the engine's composited path (the path without it blends
// each partial repaint of a transparent view over the old pixels), and falls back to the path
// without it where this desktop cannot give it: the engine refuses it at start, or a shown page
// completes no animation frame on it within a bound. Each fall-back says so once on standard
// error.
class DrawingPath {
 public:
  explicit DrawingPath(WebKitSettings* settings);  // `settings` outlives this object
  ~DrawingPath();
  DrawingPath(const DrawingPath&) = delete;
  DrawingPath& operator=(const DrawingPath&) = delete;

  bool composited() const { return composited_; }
  // `view` has loaded its page and its window is shown. Until one frame has been seen on the
  // composited path, asks the page for its next animation frame; when none comes within the
  // bound while `still_shown()`, the settings move to the path without compositing and
  // `fall_back` runs (it reloads the views). Does nothing while a check runs or once one ended.
  void check_frames(WebKitWebView* view, std::function<bool()> still_shown,
                    std::function<void()> fall_back);

 private:
  enum class State { Unchecked, Checking, Drawn, FellBack };
  void frame_answered(bool drawn);
  void no_frame_in_time();
  void end_check();

  WebKitSettings* settings_;
  bool composited_ = false;
  State state_ = State::Unchecked;
  guint timeout_ = 0;
  GObjectPtr<GCancellable> cancel_;
  std::function<bool()> still_shown_;
  std::function<void()> fall_back_;
};

// ---- wkg.view.cpp: what every view shares, and the views.
struct WebShared {
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitSettings> settings;
  std::unique_ptr<DrawingPath> drawing;  // on `settings`
};

// One web context (with our scheme) and one settings object for all views: a related view with
// settings of its own crashes this WebKit. The composited drawing path (see DrawingPath); hidden
// pages keep exact time.
WebShared make_web_shared(const AssetProvider* assets);
// A new view (a floating reference, for a container to take) in the one web process: related to
// `related` when given, else the first view, on the shared context.
WebKitWebView* new_web_view(const WebShared& web, WebKitWebView* related);
// While the connection lives, `view` shows our pages only: navigations elsewhere (in any frame)
// and new windows are refused, so no foreign document ever runs next to the bridge.
[[nodiscard]] SignalConnection keep_to_local_pages(WebKitWebView* view);
// True when `view` currently shows one of our pages.
bool shows_local_page(WebKitWebView* view);
// Runs `script` in `view`, fire-and-forget, only when it shows one of our pages.
void evaluate_in_local_page(WebKitWebView* view, const std::string& script);

// ---- gtk.window.cpp
class GtkWindowHandle final : public WindowHandle {
 public:
  GtkWindowHandle(GtkApp& app, WindowSpec spec) : app_(app), spec_(std::move(spec)) {}
  ~GtkWindowHandle() override;

  // Builds the window and its view (not yet loaded, not shown). `icon` may be null.
  bool build(const WebShared& web, WebKitWebView* related, const Image* icon);

  const std::string& label() const override { return spec_.label; }
  void show() override;
  void hide() override;
  void set_focus() override;
  bool is_visible() const override { return window_ && gtk_widget_get_visible(window_); }
  void set_position(double x, double y) override;
  void set_size(double width, double height) override;
  void set_always_on_top(bool on) override;
  void set_ignore_cursor_events(bool on) override;
  void on_event(std::function<void(WindowEvent&)> handler) override {
    handler_ = std::move(handler);
  }

  WebKitWebView* view() const { return view_; }
  unsigned long xid() const;  // 0 before the window is realised
  void load();                // (re)loads the window's page

 private:
  void connect_signals();
  void fire(WindowEventKind kind, bool* veto = nullptr);
  void apply_input_shape();
  void check_drawing();  // when the page has loaded and the window is shown

  GtkApp& app_;
  WindowSpec spec_;
  DrawingPath* drawing_ = nullptr;  // the views' shared one; outlives the window
  bool page_loaded_ = false;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list; destroyed in the destructor
  WebKitWebView* view_ = nullptr;
  std::function<void(WindowEvent&)> handler_;
  std::vector<SignalConnection> signals_;
};

// ---- wkg.bridge.cpp: the WebKit side of the page bridge. It injects the bridge script into each
// view, hands the page's messages and reloads to the Bridge and, as the Bridge's PageSink,
// delivers its events into the page.
class WebPageBridge final : public PageSink {
 public:
  // Installs the script (carrying `values`, see bridge_script) and the message handler in `view`,
  // the view of window `label`, and feeds them to `bridge`. Once per view; `bridge` and `view`
  // outlive this object.
  void attach(Bridge& bridge, const std::string& label, WebKitWebView* view, const Json& values);

  void deliver(std::string_view label, std::int64_t handler,
               const std::string& message_text) override;

 private:
  struct Page {
    std::string label;
    WebKitWebView* view = nullptr;
    Bridge* bridge = nullptr;
    SignalConnection message, load;
  };
  void on_message(Page& page, JSCValue* value, WebKitScriptMessageReply* reply);

  std::map<std::string, std::unique_ptr<Page>, std::less<>> pages_;
};

// ---- gtk.app.cpp
struct AppBuilder::Impl {
  std::vector<std::unique_ptr<Extension>> extensions;
  std::unordered_map<std::type_index, StatePtr> states;
  InvokeHandler invoke;
  SetupFn setup;
  SecondInstanceFn second_instance;
  bool single_instance = false;
  AutomationStart automation;
  Json bridge_values = Json::object();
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
  WindowHandle* window(std::string_view label) override { return window_impl(label); }
  WindowHandle* create_window(const WindowSpec& spec) override;
  std::vector<MonitorInfo> monitors() override;
  void exit(int code) override;
  std::filesystem::path data_dir() const override { return data_dir_; }
  const std::string& identifier() const override { return ctx_.config.identifier; }
  const std::string& version() const override { return ctx_.config.version; }
  const std::string& product_name() const override { return ctx_.config.product_name; }

  [[noreturn]] void run();

  // ---- for the window, bridge and automation code
  Bridge& bridge() { return *bridge_; }
  GtkWindowHandle* window_impl(std::string_view label);
  std::vector<GtkWindowHandle*> all_windows();
  // Reloads every view once, on idle: a view must not be reloaded from inside its own signal, and
  // both views share the web process, so one crash signals twice.
  void schedule_reload();
  // While a second launch is handed to the second-instance callback: that launch's startup
  // notification id (empty when it came without one). Windows shown or focused meanwhile answer
  // that launch and are presented with its time.
  const std::string& launch_startup_id() const { return launch_startup_id_; }

 protected:
  void* state_ptr(std::type_index type) override;

 private:
  static gboolean drain_main_queue(gpointer self);
  int on_command_line(GApplicationCommandLine* cl);
  void startup();
  void reload_all_views();

  AppContext ctx_;
  AppBuilder::Impl& b_;
  std::unique_ptr<TaskRuntime> tasks_;
  WebPageBridge web_bridge_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Automation> automation_;
  GObjectPtr<GtkApplication> gtk_app_;
  std::vector<SignalConnection> app_signals_;
  WebShared web_;
  std::filesystem::path data_dir_;
  std::map<std::string, std::unique_ptr<GtkWindowHandle>, std::less<>> windows_;
  bool started_ = false;
  bool reload_pending_ = false;
  std::string launch_startup_id_;
  int exit_code_ = 0;

  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
};

}  // namespace platform
