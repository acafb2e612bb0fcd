#pragma once
// The deep-link extension ("deep-link"): "get_current" answers the links of the configured schemes
// that the process was started with, or null. Links of later launches reach the running instance
// through the single-instance path, not through this extension. Main thread.
#include <memory>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace platform::ext {

struct DeepLinkOptions {
  std::vector<std::string> schemes;          // without ":", e.g. "myapp" for "myapp://..."
  std::vector<std::string> start_arguments;  // this process's arguments, without argv[0]
};

std::unique_ptr<Extension> make_deep_link_extension(DeepLinkOptions options);

}  // namespace platform::ext
