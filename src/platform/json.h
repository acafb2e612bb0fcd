#pragma once
// nlohmann::json objects are std::map-backed, so every object the host writes has sorted keys.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace platform {
using Json = nlohmann::json;

// Parses text from outside (pages, files, frames). Never throws; nullopt-like discarded value on
// failure. Invalid UTF-8 inside strings is a parse failure (nlohmann rejects it).
inline bool parse_json(std::string_view text, Json& out) {
  out = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return !out.is_discarded();
}

// Serialises for the wire: invalid UTF-8 in strings is replaced (U+FFFD), never thrown on.
inline std::string to_wire(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace platform
