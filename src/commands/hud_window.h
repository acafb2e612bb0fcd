#pragma once
// The HUD window commands: lay the "hud" window over the primary monitor and show it, or hide it.
// Main thread only; every failure is dropped (the page always gets null).
#include <optional>
#include <vector>

#include "platform/app_handle.h"

namespace velmor {

// Where the HUD goes, in logical pixels: the primary monitor (else the first listed) across its
// full width, from the top of its work area down to the monitor's bottom edge, so a dock at the
// top is left free while a bottom or side panel is covered. nullopt when there is no monitor.
// A monitor whose work area is empty counts as one that reports none (its own top is used).
std::optional<platform::Rect> hud_geometry(const std::vector<platform::MonitorInfo>& monitors);

// Places the HUD (when a monitor is known), makes it click-through and shows it without focus.
// Does nothing when no "hud" window exists.
void show_hud(platform::AppHandle& app);

// Hides the HUD; size, place and click-through stay. Does nothing without a "hud" window.
void hide_hud(platform::AppHandle& app);

}  // namespace velmor
