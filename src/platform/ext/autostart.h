#pragma once
// The launch-at-login extension ("autostart"): an XDG autostart entry
// <config home>/autostart/<identifier>.desktop that starts the running executable, by its absolute
// path and with no arguments. Main thread.
//
// "is_enabled" answers whether the desktop starts that entry at login, by the rules the desktop
// itself applies (autostart_entry_is_on): the rider may have switched it off in the desktop's own
// settings, which keep the file and mark it. "enable" writes our entry afresh, which is on in every
// desktop, over whatever was there; "disable" removes the file.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"

namespace platform::ext {

struct AutostartOptions {
  // Absent: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
  std::optional<std::filesystem::path> config_home;
  // Absent: the running executable (/proc/self/exe resolved).
  std::optional<std::filesystem::path> executable;
};

// The entry's text for `executable` (absolute) named `name`; an error when the path cannot be
// written into an Exec line (relative, or holding a control character).
Result<std::string> autostart_entry(const std::string& name,
                                    const std::filesystem::path& executable);

// Whether the desktop starts an entry with the text `entry_text` at login, for a session whose
// $XDG_CURRENT_DESKTOP is `current_desktops` (a colon-separated list, possibly empty). Of the
// [Desktop Entry] group: `Hidden=true` or `X-GNOME-Autostart-enabled=false` switch it off; an
// `OnlyShowIn` or `NotShowIn` list decides by the first of the session's desktops that it names,
// and an `OnlyShowIn` that names none of them switches it off. A boolean reads as the desktop reads
// it ("true" or "1", "false" or "0", trailing blanks ignored); any other value counts as absent.
// Where a key comes twice, its last value counts.
bool autostart_entry_is_on(std::string_view entry_text, std::string_view current_desktops);

std::unique_ptr<Extension> make_autostart_extension(AutostartOptions options = {});

}  // namespace platform::ext
