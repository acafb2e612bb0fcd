#pragma once
// A second launch of the program: its arguments reach the running instance, which brings the
// settings window up and hands every "velmor://" argument to the settings page.
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"

namespace velmor {

// The scripts that hand the deep links among `argv` to the page, in argument order: one per
// argument that starts with exactly "velmor://" (byte for byte, case-sensitive). Each calls
// window.__handleDeepLink only when the page defines it. The link is a JSON string literal that
// cannot end early: invalid UTF-8 is replaced by U+FFFD and U+2028/U+2029 are escaped.
std::vector<std::string> deep_link_scripts(const std::vector<std::string>& argv);

// Called on the main thread once per second launch. `argv` starts with the program path; `cwd`
// is not used. Links are never logged; failures are silent.
void on_second_instance(platform::AppHandle& app, const std::vector<std::string>& argv,
                        const std::string& cwd);

}  // namespace velmor
