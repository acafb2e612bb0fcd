#include "commands/settings_window.h"

namespace velmor {

namespace {
constexpr const char* kLabel = "settings";
}

void show_settings_window(platform::AppHandle& app) {
  if (platform::WindowHandle* w = app.window(kLabel)) {
    w->show();
    w->set_focus();
    return;
  }
  platform::WindowSpec spec;
  spec.label = kLabel;
  spec.path = "/settings";
  spec.title = "Velmor \u2014 Settings";
  spec.width = 440;
  spec.height = 560;
  spec.resizable = false;
  spec.center = true;
  platform::WindowHandle* w = app.create_window(spec);
  if (!w) return;  // a failed build leaves no window; the next call tries again
  w->on_event([&app](platform::WindowEvent& e) { on_settings_window_event(app, e); });
}

void on_settings_window_event(platform::AppHandle& app, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  if (event.veto) *event.veto = true;
  if (platform::WindowHandle* w = app.window(kLabel)) w->hide();
}

}  // namespace velmor
