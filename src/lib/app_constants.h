#pragma once
// Constants of the application's identity and of the service it talks to. The API origin is shared
// by the page script, the update endpoint and the HTTP fetch scope; the three must agree, so all
// of them take it from here (the pages through the build).
#include <string_view>

namespace velmor {

inline constexpr std::string_view kApiOrigin = "https://api.velmor.app";
inline constexpr std::string_view kWebOrigin = "https://velmor.app";
// Reverse-domain identifier: names the data directory and the launch-at-login entry.
inline constexpr std::string_view kAppIdentifier = "app.velmor.desktop";

}  // namespace velmor
