/*
 * Creates the settings window once and reuses it: the close handler hides it, so later calls find
 * it by label and only show and focus it.
 */
#include "commands/settings_window.h"

#include <string>

namespace velmor {

void show_settings_window(platform::AppHandle& app, const platform::WindowSpec& spec) {
  if (platform::WindowHandle* w = app.window(spec.label)) {
    w->show();
    w->set_focus();
    return;
  }
  platform::WindowHandle* w = app.create_window(spec);
  if (!w) return;  // a failed build leaves no window; the next call tries again
  // The label is copied because the handler outlives this call; app is held by reference and must
  // outlive the window.
  w->on_event([&app, label = spec.label](platform::WindowEvent& e) {
    on_settings_window_event(app, label, e);
  });
}

void on_settings_window_event(platform::AppHandle& app, std::string_view label,
                              platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  if (event.veto) *event.veto = true;
  if (platform::WindowHandle* w = app.window(label)) w->hide();
}

}  // namespace velmor
