#include "app/setup.h"

#include <cstdint>

#include "app/windows.h"
#include "commands/settings_window.h"
#include "platform/tray.h"

namespace velmor {

namespace {

// A template image: black with varying opacity, which the tray shows as a mask that hosts tint.
constexpr std::uint8_t kTrayIconPng[] = {
#include "../../icons/tray_png.inc"
};

constexpr const char* kPrefsFile = "hud-prefs.json";

}  // namespace

HudCheckStates hud_check_states(const platform::Json* visibility) {
  HudCheckStates out;
  for (const auto* table : {&kMainHudGroups, &kRouteHudGroups}) {
    for (const HudGroup& g : *table) {
      bool checked = true;
      if (visibility && visibility->is_object()) {
        auto it = visibility->find(std::string(g.id));
        if (it != visibility->end() && it->is_boolean() && !it->get<bool>()) checked = false;
      }
      out.emplace(std::string(g.id), checked);
    }
  }
  return out;
}

HudCheckStates read_hud_check_states(platform::StoreCore& store) {
  try {
    auto opened = store.open(kPrefsFile);
    if (!opened || !*opened) return hud_check_states(nullptr);
    std::optional<platform::Json> visibility = (*opened)->get("visibility");
    return hud_check_states(visibility ? &*visibility : nullptr);
  } catch (const std::exception&) {
    // The stream library throws on some read errors (a directory in the file's place); that is an
    // unreadable file, and setup runs inside a GLib callback where nothing may throw.
    return hud_check_states(nullptr);
  }
}

platform::Result<void> setup(platform::AppHandle& app, platform::StoreCore& store) {
  const HudCheckStates checks = read_hud_check_states(store);  // read only: the HUD view owns it

  HudCheckItems check_items;
  std::vector<std::shared_ptr<platform::TrayMenuItem>> menu;
  for (const platform::TrayMenuEntry& entry : tray_menu_entries(checks)) {
    auto item = platform::make_tray_menu_item(entry);
    if (!item) return item.error();
    if (entry.kind == platform::TrayMenuEntry::Kind::Check) check_items.emplace(entry.id, *item);
    menu.push_back(std::move(*item));
  }

  platform::TraySpec tray;
  tray.id = "main";
  tray.icon_png = kTrayIconPng;
  tray.menu = std::move(menu);
  tray.on_menu_event = [&app, items = std::move(check_items)](const platform::TrayMenuEvent& e) {
    on_tray_menu_event(app, items, e.id);
  };
  if (auto r = platform::build_tray(std::move(tray)); !r) return r;

  // A HUD window that cannot be built is skipped: show_hud/hide_hud then find none.
  if (platform::WindowHandle* hud = app.create_window(hud_window_spec())) {
    hud->set_ignore_cursor_events(true);
  }

  show_settings_window(app, settings_window_spec());
  return {};
}

}  // namespace velmor
