#pragma once
// Constants of the application's identity. The service's origins are in service_origins.h.
#include <string_view>

namespace velmor {

// Reverse-domain identifier: names the data directory and the launch-at-login entry.
inline constexpr std::string_view kAppIdentifier = "app.velmor.desktop";

}  // namespace velmor
