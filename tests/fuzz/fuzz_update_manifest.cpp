// The release manifest as the update server answers it: parsing never fails unsafely, what it
// offers carries a version that parses on its own, and version precedence is a consistent order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ext/semver.h"
#include "platform/ext/update_manifest.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const platform::SemanticVersion running = *platform::parse_semver("0.4.101");
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto manifest = platform::parse_update_manifest(body, "linux-x86_64");
  if (manifest && manifest->has_value()) {
    const auto& m = **manifest;
    auto again = platform::parse_semver(m.version_text);
    if (!again || platform::compare_precedence(*again, m.version) != 0) std::abort();
    if (sign(platform::compare_precedence(m.version, running)) !=
        -sign(platform::compare_precedence(running, m.version)))
      std::abort();
  }
  // The text itself as a version.
  if (auto v = platform::parse_semver(body)) {
    if (platform::compare_precedence(*v, *v) != 0) std::abort();
    if (sign(platform::compare_precedence(*v, running)) !=
        -sign(platform::compare_precedence(running, *v)))
      std::abort();
  }
  return 0;
}
