#pragma once
// The application's two windows: the labels by which the host names them (the start-up layer hands
// them to the commands and the phone link; the pages use the same), and how each one is built.
// Main thread for the specs' use; the labels are constants.
#include <string_view>

#include "platform/app_handle.h"

namespace velmor {

inline constexpr std::string_view kHudWindow = "hud";
inline constexpr std::string_view kSettingsWindow = "settings";

// The HUD: a hidden, transparent, always-on-top override-redirect popup that never takes the
// focus (a managed frame would swallow clicks); show_hud lays it over the primary monitor.
platform::WindowSpec hud_window_spec();

// The settings window: an ordinary, centred window of fixed size.
platform::WindowSpec settings_window_spec();

}  // namespace velmor
