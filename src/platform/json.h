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

// `s` as a string literal for a script: its JSON text (invalid UTF-8 replaced), with U+2028 and
// U+2029 escaped too, since older script grammars end a line at them. The literal's value is
// exactly `s` (once made valid UTF-8) and it cannot end early.
inline std::string script_string_literal(std::string_view s) {
  const std::string json = to_wire(Json(std::string(s)));
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += json[i];
  }
  return out;
}
}  // namespace platform
