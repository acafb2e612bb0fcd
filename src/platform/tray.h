#pragma once
// Tray icon with a menu (StatusNotifierItem + dbusmenu through libayatana-appindicator3). The
// desktop shows it only through a StatusNotifierItem host; the item registers whenever a host's
// watcher appears on the session bus, and one line on standard error says so when there is no
// host at start or when it goes.
//
// Threads: everything here belongs to the main (GTK) thread, the menu-event callback included.
// Errors: item and tray creation return an error result; requests on a built item never fail
// loudly (they are dropped when the item is gone).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

struct TrayMenuEntry {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;     // carried by the menu event; empty for separators
  std::string label;  // shown as is: no mnemonics, no accelerators
  bool enabled = true;
  bool checked = false;  // check items only
  bool operator==(const TrayMenuEntry&) const = default;
};

// A built menu item. The menu toggles a check item itself when it is chosen, before the
// menu-event callback runs.
class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual const std::string& id() const = 0;
  // The check state; nullopt for an item that is not a check item.
  virtual std::optional<bool> checked() const = 0;
  virtual void set_title(std::string_view label) = 0;
};

[[nodiscard]] Result<std::shared_ptr<TrayMenuItem>> make_tray_menu_item(const TrayMenuEntry& entry);

struct TrayMenuEvent {
  std::string id;
  std::optional<bool> checked;  // the new state of a check item; nullopt for plain items
};

struct TraySpec {
  std::string id;                                   // tray item id, unique within the process
  std::span<const std::uint8_t> icon_png;           // a template image's PNG bytes; copied
  std::vector<std::shared_ptr<TrayMenuItem>> menu;  // top to bottom; from make_tray_menu_item
  std::function<void(const TrayMenuEvent&)> on_menu_event;
};

// Builds the icon and attaches the menu. The tray then lives until the process exits (this module
// keeps it). The icon is a template image (8-bit RGBA; only its opacity counts, see tray_icon.h):
// it is decoded first (an invalid PNG is an error) and written as symbolic icons, in black and in
// white, to a private directory (0700: under $XDG_RUNTIME_DIR, else a fresh temporary one) that
// the item names as its icon theme path, because the tray protocol passes icons by name; the
// directory is removed at exit. The item names the white one while the desktop's colour scheme
// is dark (color_scheme.h), the black one otherwise.
[[nodiscard]] Result<void> build_tray(TraySpec spec);

}  // namespace platform
