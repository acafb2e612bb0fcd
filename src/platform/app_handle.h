#pragma once
// The application handle: what command bodies, extensions and tasks get of the running
// application. The GTK implementation lives in gtk.app.cpp; tests implement it with fakes.
//
// Threads: post_to_main() and tasks() may be called from any thread. Everything else belongs to
// the main (event-loop) thread and must only be called there.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace platform {

class TaskRuntime;

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct MonitorInfo {
  std::string name;
  Rect geometry;   // logical pixels, desktop coordinates
  Rect work_area;  // geometry minus panels/docks (_NET_WORKAREA / struts)
  double scale_factor = 1.0;
  bool primary = false;
};

// How a window is built. Sizes and positions are logical pixels as doubles; the GTK layer rounds
// them half up at the call.
struct WindowSpec {
  std::string label;
  std::string path = "/";  // page path on the app's URI scheme
  std::string title;
  double width = 800, height = 600;
  std::optional<double> x, y;  // absent: centred when `center`, else wherever the WM puts it
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;  // RGBA visual + view background alpha 0
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focusable = true;       // false: never takes the keyboard focus
  bool click_through = false;  // empty input shape: pointer events reach what lies beneath
  bool popup = false;          // override-redirect: no frame, unmanaged by the WM
};

enum class WindowEventKind { CloseRequested, Focused, Blurred, Resized, Moved, Destroyed, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  // For CloseRequested: set to true to keep the window.
  bool* veto = nullptr;
};

// A window and the web view it holds. Owned by the application; pointers stay valid until the
// window is destroyed (our windows never are). Main thread only. Failed requests are dropped.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual bool is_visible() const = 0;
  virtual void set_position(double x, double y) = 0;
  virtual void set_size(double width, double height) = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void set_ignore_cursor_events(bool on) = 0;
  virtual void on_event(std::function<void(WindowEvent&)> handler) = 0;
};

// One page call, handed to extensions and to the host's invoke handler. Exactly one of
// resolve/reject is called, once; they may be called later (asynchronously) on the main thread.
struct InvokeRequest {
  std::string command;               // e.g. "show_hud" or "plugin:store|get"
  Json args = Json::object();        // the page's arguments object
  std::string window_label;          // calling window
  Json scope_allow = Json::array();  // scope values of the matching grants (keyed commands)
  Json scope_deny = Json::array();
  std::function<void(Json)> resolve;
  std::function<void(Json)> reject;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // ---- any thread
  // Runs fn on the main thread, in posting order (one FIFO queue for every poster).
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual TaskRuntime& tasks() = 0;

  // ---- main thread only
  // Sends an event to the page of the window `label` (queued until that page is ready).
  // Unknown labels and failures are dropped.
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // Like emit_to, but an event still held for a page that is not ready is dropped once `alive`
  // answers false (the events of a task aborted meanwhile).
  virtual void emit_to_while(std::string_view label, std::string_view event, const Json& payload,
                             std::function<bool()> alive) {
    if (!alive || alive()) emit_to(label, event, payload);
  }
  // Evaluates a script in the page of `label`; fire-and-forget.
  virtual void eval_script(std::string_view label, std::string script) = 0;
  virtual WindowHandle* window(std::string_view label) = 0;         // nullptr when absent
  virtual WindowHandle* create_window(const WindowSpec& spec) = 0;  // nullptr on failure
  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual void exit(int code) = 0;
  // Per-user data directory of the application ($XDG_DATA_HOME/<identifier>), not created here.
  virtual std::filesystem::path data_dir() const = 0;
  virtual const std::string& identifier() const = 0;
  virtual const std::string& version() const = 0;
  virtual const std::string& product_name() const = 0;

  // Managed states, registered by type on the builder; exactly one instance of each.
  template <class T>
  T& state() {
    return *static_cast<T*>(state_ptr(typeid(T)));
  }

 protected:
  virtual void* state_ptr(std::type_index type) = 0;  // aborts the process on an unknown type
};

// A framework extension: answers the keyed commands "plugin:<name>|<command>".
class Extension {
 public:
  virtual ~Extension() = default;
  virtual std::string_view name() const = 0;
  // Called once on the main thread when the application is built, before setup. Extensions take
  // their configuration as typed options when they are made, not here.
  virtual Result<void> init(AppHandle& app);
  // Returns false when `command` (the part after "|") is not one of its own; else answers `req`.
  virtual bool invoke(AppHandle& app, std::string_view command, InvokeRequest& req) = 0;
};

}  // namespace platform
