#pragma once
// The raw text of one member of a JSON object, found without building the value: the bridge
// relays a page's event payload to another page as the text the page posted, so a large payload
// is never parsed into a tree and written out again on its way through the host.
//
// Pure; any thread.
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform {

struct TextSpan {
  std::size_t begin = 0;  // first byte of the value
  std::size_t end = 0;    // one past its last byte
};

// In `text`, a JSON object, the value of member `inner` of the object that is the value of member
// `outer` (`{"outer": {"inner": <value>}}`). The value's text is valid JSON (UTF-8 checked,
// escapes and surrogate pairs included), so it can be handed on as it is.
//
// nullopt when the text is not one well-formed JSON object, either member is absent or not an
// object where one is needed, a key on the path occurs twice, or a key of either object is
// written with escapes (which could spell one of the names): the caller then parses the whole
// text, which decides those cases by its own rules.
std::optional<TextSpan> find_member_text(std::string_view text, std::string_view outer,
                                         std::string_view inner);

}  // namespace platform
