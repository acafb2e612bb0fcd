#pragma once
// UTF-8 decoding with replacement, as browsers decode UTF-8: every ill-formed sequence becomes one
// U+FFFD per maximal subpart (the Unicode Standard's recommended practice, which the WHATWG
// Encoding Standard's decoder follows); well-formed text passes through unchanged. Pure; any
// thread.
#include <string>
#include <string_view>

namespace velmor::oauth {

std::string decode_utf8_with_replacement(std::string_view bytes);

}  // namespace velmor::oauth
