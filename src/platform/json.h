#pragma once
// nlohmann::json objects are std::map-backed, so every object the host writes has sorted keys.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace platform {
using Json = nlohmann::json;

// Parses text from outside (pages, files, frames). Never throws; nullopt-like discarded value on
// failure. Invalid UTF-8 inside strings is a parse failure (nlohmann rejects it). The reader takes
// a NUL byte for the end of its input, which would accept "[1]\0anything" as [1]; JSON text never
// holds a raw NUL, so any NUL fails the parse.
inline bool parse_json(std::string_view text, Json& out) {
  if (text.find('\0') != std::string_view::npos) {
    out = Json(Json::value_t::discarded);
    return false;
  }
  out = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return !out.is_discarded();
}

// Serialises for the wire: invalid UTF-8 in strings is replaced (U+FFFD), never thrown on.
inline std::string to_wire(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace platform
