#pragma once
// The service's origins: the API origin, to which every API path is appended, and the web origin
// of its sign-in page, both without a trailing "/". One value, chosen where the process starts,
// feeds everything that names the service: the update endpoint, the HTTP fetch scope and the
// pages. The release executable passes release_origins(); a build for tests may pass others (an
// http://127.0.0.1:PORT origin) without touching the rest.
#include <string>
#include <string_view>

namespace velmor {

struct ServiceOrigins {
  std::string api;
  std::string web;
};

// The release values; the pages hold the same text as their fallback (web/shared/origins.ts).
inline constexpr std::string_view kApiOrigin = "https://api.velmor.app";
inline constexpr std::string_view kWebOrigin = "https://velmor.app";

inline ServiceOrigins release_origins() {
  return {std::string(kApiOrigin), std::string(kWebOrigin)};
}

}  // namespace velmor
