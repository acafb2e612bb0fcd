#pragma once
// Semantic Versioning 2.0.0: strict parsing and precedence. Any thread; no state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

// Not the package information's SemVer (app_context.h): two classes of one name in one namespace
// would share their inline members at link time, each with its own layout.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::string build;                     // after "+"; no part in precedence
};

// The whole text must be one version ("1.2.3", "1.2.3-rc.1+build.5"); no "v" prefix, no blanks,
// no leading zeros in numbers. Error category "semver".
[[nodiscard]] Result<SemanticVersion> parse_semver(std::string_view text);

// Precedence: negative when a < b, 0 when equal, positive when a > b. Build metadata is ignored;
// a pre-release ranks below its release.
int compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace platform
