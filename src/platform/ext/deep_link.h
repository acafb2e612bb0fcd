#pragma once
// The deep-link extension ("deep-link"): "get_current" answers the links of the configured schemes
// that the process was started with, or null. Links of later launches reach the running instance
// through the single-instance path, not through this extension. Main thread.
#include <memory>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace platform::ext {

// `start_arguments`: the command-line arguments of this process (without argv[0]). The schemes come
// from the extension's settings {"desktop": {"schemes": [...]}} at init.
std::unique_ptr<Extension> make_deep_link_extension(std::vector<std::string> start_arguments);

}  // namespace platform::ext
