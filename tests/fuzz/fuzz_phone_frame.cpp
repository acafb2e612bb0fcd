// Text frames of the phone: a frame is relayed exactly when it is one JSON value nested less than
// 128 levels deep, and what is relayed survives the trip to the page unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.h"
#include "websocket/ws_frames.h"

namespace {

// Levels of arrays and objects; inputs are at most a few KiB, so the recursion stays shallow.
int depth_of(const platform::Json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Json relayed;
  const bool ok = ws::parse_frame_json(text, relayed);

  // The reader alone, without the depth rule, tells what the answer must be.
  platform::Json reference;
  if (!platform::parse_json(text, reference)) {
    if (ok) std::abort();
    return 0;
  }
  if (ok != (depth_of(reference) < 128)) std::abort();
  if (ok) {
    if (relayed != reference) std::abort();
    platform::Json back;
    if (!platform::parse_json(platform::to_wire(relayed), back) || back != relayed) std::abort();
  }
  return 0;
}
