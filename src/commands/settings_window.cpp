#include "commands/settings_window.h"

#include "lib/windows.h"

namespace velmor {

void show_settings_window(platform::AppHandle& app) {
  if (platform::WindowHandle* w = app.window(kSettingsWindow)) {
    w->show();
    w->set_focus();
    return;
  }
  platform::WindowHandle* w = app.create_window(settings_window_spec());
  if (!w) return;  // a failed build leaves no window; the next call tries again
  w->on_event([&app](platform::WindowEvent& e) { on_settings_window_event(app, e); });
}

void on_settings_window_event(platform::AppHandle& app, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  if (event.veto) *event.veto = true;
  if (platform::WindowHandle* w = app.window(kSettingsWindow)) w->hide();
}

}  // namespace velmor
