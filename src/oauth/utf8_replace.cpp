#include "oauth/utf8_replace.h"

namespace velmor::oauth {

std::string decode_utf8_with_replacement(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // How many continuation bytes follow the lead, and the range the first of them must lie in
    // (which excludes overlong forms, surrogates and code points above U+10FFFF).
    std::size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;  // 0x80..0xC1, 0xF5..0xFF never begin a sequence
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool whole = true;
    for (std::size_t k = 0; k < needed; ++k, ++j) {
      const unsigned char lo = k == 0 ? lower : 0x80, hi = k == 0 ? upper : 0xBF;
      if (j >= n || static_cast<unsigned char>(bytes[j]) < lo ||
          static_cast<unsigned char>(bytes[j]) > hi) {
        whole = false;
        break;
      }
    }
    if (whole) {
      out.append(bytes.substr(i, j - i));
    } else {
      // The maximal subpart [i, j) becomes one U+FFFD; the byte that broke it is decoded anew.
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

}  // namespace velmor::oauth
