#pragma once
// Constants of the application's identity and of the service it talks to. The API origin is shared
// by the update endpoint and the HTTP fetch scope, which take it from here, and by the page script,
// which holds the same text: the three must agree.
#include <string_view>

namespace velmor {

inline constexpr std::string_view kApiOrigin = "https://api.velmor.app";
inline constexpr std::string_view kWebOrigin = "https://velmor.app";
// Reverse-domain identifier: names the data directory and the launch-at-login entry.
inline constexpr std::string_view kAppIdentifier = "app.velmor.desktop";

}  // namespace velmor
