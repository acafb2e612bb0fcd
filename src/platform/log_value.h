#pragma once
// How a value from outside (a page's argument, a peer's text, an error text that may quote one)
// goes into a diagnostic line or into an error text that a page receives: bounded and inert.
// Every diagnostic and every error that carries such a value passes it through log_value, so a
// page or a peer can neither grow standard error or a page's error with its input nor steer the
// terminal or the console that shows it.
//
// Header-only so that every area (the phone link links no GTK) can use it. Pure; any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Raw bytes of a value kept in a line; longer values are cut.
inline constexpr std::size_t kLogValueCap = 256;

// `text` as it may stand in a diagnostic line or an error text:
// - longer than `cap` bytes: the first `cap` bytes (fewer when that would split a UTF-8
//   character), then "…" and the full length, as in "abc…(10485760 bytes)";
// - C0 controls, DEL and the C1 controls (U+0080..U+009F) become "\xNN" (the C1 ones as their
//   two UTF-8 bytes); every other byte is kept as it is.
inline std::string log_value(std::string_view text, std::size_t cap = kLogValueCap) {
  std::string_view kept = text;
  if (text.size() > cap) {
    std::size_t cut = cap;
    // Back off over continuation bytes (10xxxxxx) so that no character is split; a run longer
    // than a UTF-8 character is not one, and is cut where it stands.
    for (std::size_t back = 0; back < 3 && cut > 0; ++back) {
      if ((static_cast<unsigned char>(text[cut]) & 0xc0) != 0x80) break;
      --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) cut = cap;
    kept = text.substr(0, cut);
  }

  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [](std::string& out, unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  std::string out;
  out.reserve(kept.size() + 32);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto c = static_cast<unsigned char>(kept[i]);
    if (c < 0x20 || c == 0x7f) {
      hex(out, c);
    } else if (c == 0xc2 && i + 1 < kept.size() &&
               static_cast<unsigned char>(kept[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(kept[i + 1]) <= 0x9f) {
      hex(out, c);
      hex(out, static_cast<unsigned char>(kept[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  if (kept.size() < text.size()) {
    out += "\xe2\x80\xa6(";  // "…"
    out += std::to_string(text.size());
    out += " bytes)";
  }
  return out;
}

}  // namespace platform
