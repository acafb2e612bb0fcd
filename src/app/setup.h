#pragma once
// The one-time setup step, run by the framework on the main thread when the event loop starts:
// tray icon and menu (check marks from "hud-prefs.json"), the hidden click-through HUD window,
// then the settings window.
#include "app/tray_menu.h"
#include "platform/app_handle.h"
#include "platform/ext/store_core.h"
#include "platform/json.h"

namespace velmor {

// Check marks from the stored "visibility" value; nullptr when the key (or the whole file) is
// absent. A group is unchecked only when `visibility` is an object whose member for that group is
// the JSON boolean false; everything else leaves it checked.
HudCheckStates hud_check_states(const platform::Json* visibility);

// Reads "visibility" of the store file "hud-prefs.json" through `store` (never writes it); a file
// that cannot be opened, or has no such key, leaves every group checked.
HudCheckStates read_hud_check_states(platform::StoreCore& store);

// Fails only when the tray menu or icon cannot be built (the framework treats that as fatal).
// A HUD window that cannot be built is skipped; the settings window's failures are its own.
// Never writes "hud-prefs.json".
// `store` is the store core shared with the store extension, so the host and the pages see one
// in-memory store per file.
[[nodiscard]] platform::Result<void> setup(platform::AppHandle& app, platform::StoreCore& store);

}  // namespace velmor
