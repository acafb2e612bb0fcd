#pragma once
// The settings window: the application's only ordinary window. Once created it lives until the
// application quits; a close request only hides it, so its page (and the ride controller running in
// it) stays loaded. Main thread only; every failure is dropped silently.
#include "platform/app_handle.h"

namespace velmor {

// Shows and focuses the "settings" window, creating it on first use.
void show_settings_window(platform::AppHandle& app);

// The window's event handler: vetoes close requests and hides the window instead.
void on_settings_window_event(platform::AppHandle& app, platform::WindowEvent& event);

}  // namespace velmor
