#pragma once
// The tray menu: its entries as data (HUD group check items, the route header, Settings, Quit) and
// the one handler of its events. Main thread only.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"
#include "platform/tray.h"

namespace velmor {

struct HudGroup {
  std::string_view id;     // key of "hud-prefs.json" visibility and of "hud-visibility-toggle"
  std::string_view label;  // tray label
};

// Always-available groups, then the groups that apply only to route rides; in menu order.
extern const std::vector<HudGroup> kMainHudGroups;
extern const std::vector<HudGroup> kRouteHudGroups;

// Group id -> checked. Holds all eleven groups.
using HudCheckStates = std::map<std::string, bool, std::less<>>;

// The 16 menu entries, top to bottom, with the check items set from `checks` (a group missing
// from `checks` is checked).
std::vector<platform::TrayMenuEntry> tray_menu_entries(const HudCheckStates& checks);

// Group id -> its check item in the built menu; owned by the menu-event handler.
using HudCheckItems = std::map<std::string, std::shared_ptr<platform::TrayMenuItem>, std::less<>>;

// Handles one chosen tray entry: "quit" ends the application with 0, "settings" shows the settings
// window, a HUD group's check item sends "hud-visibility-toggle" {"group","visible"} to "hud" with
// the item's state after the click. Anything else is ignored. Never writes a file.
void on_tray_menu_event(platform::AppHandle& app, const HudCheckItems& items, std::string_view id);

}  // namespace velmor
