/*
 * Describes the tray menu as a list of entries and acts on the entry chosen. Group ids tie the two
 * halves together: the same id looks up the stored check mark, names the menu item and travels in
 * the event to the HUD window, so changing one also changes which stored preference is read.
 */
#include "app/tray_menu.h"

#include "app/windows.h"
#include "commands/settings_window.h"

namespace velmor {

const std::vector<HudGroup> kMainHudGroups = {
    {"power", "Power"},         {"totalTime", "Total Time"},
    {"intervals", "Intervals"}, {"misc", "Heart rate / Energy / Cadence"},
    {"messages", "Messages"},   {"rideGraph", "Ride Graph"},
};

const std::vector<HudGroup> kRouteHudGroups = {
    {"gradient", "Gradient"},
    {"distance", "Distance"},
    {"segment", "Segment"},
    {"routeMap", "Route Map"},
    {"elevationProfile", "Elevation Profile"},
};

std::vector<platform::TrayMenuEntry> tray_menu_entries(const HudCheckStates& checks) {
  using Kind = platform::TrayMenuEntry::Kind;
  std::vector<platform::TrayMenuEntry> out;
  auto add_groups = [&](const std::vector<HudGroup>& groups) {
    for (const HudGroup& g : groups) {
      auto it = checks.find(g.id);
      // A group without a stored state counts as checked, so an empty map yields a menu with every
      // group ticked.
      out.push_back({Kind::Check, std::string(g.id), std::string(g.label), true,
                     it == checks.end() || it->second});
    }
  };
  add_groups(kMainHudGroups);
  out.push_back({Kind::Separator, "", "", true, false});
  out.push_back({Kind::Item, "route_header", "Route rides", false, false});
  add_groups(kRouteHudGroups);
  out.push_back({Kind::Separator, "", "", true, false});
  out.push_back({Kind::Item, "settings", "Settings", true, false});
  out.push_back({Kind::Item, "quit", "Quit Velmor", true, false});
  return out;
}

void on_tray_menu_event(platform::AppHandle& app, const HudCheckItems& items, std::string_view id) {
  if (id == "quit") {
    app.exit(0);
    return;
  }
  if (id == "settings") {
    show_settings_window(app, settings_window_spec());
    return;
  }
  auto it = items.find(id);
  // Ids without a check item, such as "route_header", end here.
  if (it == items.end() || !it->second) return;
  // The menu has already toggled the item when the event arrives: this is the new state.
  std::optional<bool> checked = it->second->checked();
  // An item that reports no state sends nothing, rather than a guessed visibility.
  if (!checked) return;
  app.emit_to(kHudWindow, "hud-visibility-toggle",
              platform::Json{{"group", std::string(id)}, {"visible", *checked}});
}

}  // namespace velmor
