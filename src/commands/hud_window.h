#pragma once
// The HUD window commands: lay the HUD window (the one named by the label they are given) over the
// primary monitor and show it, or hide it. Main thread only; every failure is dropped (the page
// always gets null).
#include <optional>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"

namespace velmor {

// Where the HUD goes, in logical pixels: the primary monitor (else the first listed) across its
// full width, from the top of its work area down to the monitor's bottom edge, so a dock at the
// top is left free while a bottom or side panel is covered. nullopt when there is no monitor.
// A monitor whose work area is empty counts as one that reports none (its own top is used).
std::optional<platform::Rect> hud_geometry(const std::vector<platform::MonitorInfo>& monitors);

// Places the window `label` (when a monitor is known), makes it click-through and shows it
// without focus. Does nothing when no such window exists.
void show_hud(platform::AppHandle& app, std::string_view label);

// Hides the window `label`; size, place and click-through stay. Does nothing without it.
void hide_hud(platform::AppHandle& app, std::string_view label);

}  // namespace velmor
