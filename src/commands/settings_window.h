#pragma once
// The settings window: the application's only ordinary window. Once created it lives until the
// application quits; a close request only hides it, so its page (and the ride controller running in
// it) stays loaded. Main thread only; every failure is dropped silently.
#include <string_view>

#include "platform/app_handle.h"

namespace velmor {

// Shows and focuses the window `spec.label`, creating it from `spec` on first use.
void show_settings_window(platform::AppHandle& app, const platform::WindowSpec& spec);

// The handler of the window `label`: vetoes close requests and hides the window instead.
void on_settings_window_event(platform::AppHandle& app, std::string_view label,
                              platform::WindowEvent& event);

}  // namespace velmor
