/*
 * Turns the raw bytes of a request head into the three sign-in values, with no state kept between
 * calls. parse_loopback_request repairs the bytes to well-formed UTF-8, cuts the target out of the
 * first line, takes its query and splits that at "&" and "=". Percent-decoding comes after the
 * split, so an escaped "&" or "=" stays inside its value. The cutting helpers return views into
 * their argument, which must outlive them.
 */
#include "oauth/loopback_request.h"

#include <cstdint>
#include <optional>

#include "oauth/utf8_replace.h"

namespace velmor::oauth {
namespace {

// The value of one hexadecimal digit, by hand: the C library's number parsers take signs and
// spaces, which must stay literal here.
std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return std::nullopt;
}

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point at `text[i]` of well-formed UTF-8 and its length in bytes.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = b(0);
  // The size checks here and below keep b() inside the text. A sequence cut short counts as one
  // byte, so the caller's loop still advances.
  if (lead < 0x80 || i + 1 >= text.size()) {
    length = 1;
    return lead;
  }
  if (lead < 0xE0) {
    length = 2;
    // For example C2 A0 gives (2 << 6) | 0x20 = 0xA0, the no-break space, which is_white_space
    // accepts.
    return (char32_t(lead & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (lead < 0xF0 && i + 2 < text.size()) {
    length = 3;
    return (char32_t(lead & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (i + 3 < text.size()) {
    length = 4;
    return (char32_t(lead & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
           (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  length = 1;
  return lead;
}

}  // namespace

platform::Json LoopbackTokens::to_json() const {
  return platform::Json{
      {"accessToken", access_token}, {"email", email}, {"refreshToken", refresh_token}};
}

std::string url_decode(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    // Both digits must exist, so a trailing "%4" stays literal. "%2B" gives 2 * 16 + 11 = 43, a
    // "+" that the skip below keeps from becoming a space.
    if (c == '%' && i + 2 < value.size()) {
      auto hi = hex_digit(value[i + 1]), lo = hex_digit(value[i + 2]);
      if (hi && lo) {
        bytes += static_cast<char>(*hi * 16 + *lo);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  // Decoded only once all bytes are gathered, because one character may span several escapes, as
  // in "%C3%A9".
  return decode_utf8_with_replacement(bytes);
}

std::string_view request_target(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // A line shorter than the text means a newline was found; only then is the CR part of the line
  // end.
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The runs of non-white-space characters; the target is the second.
  int run = 0;
  std::size_t start = 0;
  bool inside = false;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t length = 1;
    const bool space = is_white_space(code_point_at(line, i, length));
    if (!space && !inside) {
      inside = true;
      start = i;
      ++run;
    } else if (space && inside) {
      inside = false;
      // In "GET /cb?x=1 HTTP/1.1" the second run starts at 4 and the space at 11 ends it, giving
      // "/cb?x=1".
      if (run == 2) return line.substr(start, i - start);
    }
    i += length;
  }
  if (inside && run == 2) return line.substr(start);
  return {};
}

std::string_view query_of(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  return query.substr(0, query.find('?'));
}

LoopbackTokens parse_loopback_request(std::string_view bytes) {
  // Must stay a named local: query, piece, key and value all point into it until the loop ends.
  const std::string text = decode_utf8_with_replacement(bytes);
  std::string_view query = query_of(request_target(text));
  LoopbackTokens tokens;
  for (;;) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string* slot = key == "accessToken"    ? &tokens.access_token
                        : key == "refreshToken" ? &tokens.refresh_token
                        : key == "email"        ? &tokens.email
                                                : nullptr;
    // A repeated key overwrites even with an empty value, so "accessToken=a&accessToken" leaves
    // the token empty and the set incomplete.
    if (slot) *slot = url_decode(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return tokens;
}

}  // namespace velmor::oauth
