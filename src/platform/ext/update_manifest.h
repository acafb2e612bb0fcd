#pragma once
// The release manifest that the updater fetches:
//   {"version": "0.5.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "...", "signature": "<.minisig text>"}}}
// "version" is required and must be a semantic version; "notes" and "pub_date" are optional
// texts. A manifest with no entry for the asked platform offers nothing. Any thread; no state.
#include <optional>
#include <string>
#include <string_view>

#include "platform/ext/semver.h"
#include "platform/result.h"

namespace platform {

struct UpdateManifest {
  std::string version_text;
  SemanticVersion version;
  std::string notes;
  std::string pub_date;
  std::string url;        // of the platform's build; not checked here
  std::string signature;  // the .minisig text for that build
};

// nullopt when the manifest has no entry for `platform`. Errors (category "manifest") for text
// that is not a JSON object, a missing or malformed version, or a malformed entry.
[[nodiscard]] Result<std::optional<UpdateManifest>> parse_update_manifest(
    std::string_view body, std::string_view platform);

}  // namespace platform
