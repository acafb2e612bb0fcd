// The bridge's relay of an event payload as text: wherever it finds args.payload, the message
// without it parses exactly when the whole message does, and the text found parses to the very
// value the whole parse holds there. So relaying the text accepts and delivers what parsing the
// message would have.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/json_member.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto span = platform::find_member_text(text, "args", "payload");
  if (!span) return 0;
  if (span->begin > span->end || span->end > text.size()) std::abort();
  std::string_view found = text.substr(span->begin, span->end - span->begin);
  std::string rest =
      std::string(text.substr(0, span->begin)) + "null" + std::string(text.substr(span->end));
  platform::Json whole, part, value;
  bool whole_ok = platform::parse_json(text, whole);
  if (!platform::parse_json(found, value)) std::abort();
  if (platform::parse_json(rest, part) != whole_ok) std::abort();
  if (whole_ok && whole["args"]["payload"] != value) std::abort();
  return 0;
}
