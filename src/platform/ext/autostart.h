#pragma once
// The launch-at-login extension ("autostart"): an XDG autostart entry
// <config home>/autostart/<identifier>.desktop that starts the running executable, by its absolute
// path and with no arguments. Main thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

std::unique_ptr<Extension> make_autostart_extension(AutostartOptions options = {});

}  // namespace platform::ext
