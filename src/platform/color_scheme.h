#pragma once
// The desktop's colour-scheme preference as the desktop portal publishes it: the setting
// "color-scheme" of "org.freedesktop.appearance" (org.freedesktop.portal.Settings on the session
// bus), read once the portal is there and followed through its SettingChanged signal.
//
// Threads: the main (GLib) thread, which starts the watch and gets every call.
#include <functional>

namespace platform {

enum class ColorScheme { NoPreference, Dark, Light };

// Calls `on_change` with the preference once the portal has told it, and again each time it
// changes. Where no portal answers, or it publishes no preference, nothing is called. The
// portal is started for this where the desktop starts it on demand. The watch lives until exit.
void watch_color_scheme(std::function<void(ColorScheme)> on_change);

}  // namespace platform
