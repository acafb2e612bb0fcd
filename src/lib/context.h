#pragma once
// The compiled-in application context: identity, configuration, package information, the default
// window icon, the permission authority and the asset provider. Every value is a constant of the
// program; nothing is read from disk.
#include <optional>
#include <string_view>

#include "platform/assets.h"
#include "platform/context.h"
#include "platform/result.h"

namespace velmor {

// Builds the whole context from constants and moves `table` into its asset provider. No input
// besides the table, no side effect; nothing is decompressed. Throws std::runtime_error if a
// constant fails to parse (the version or the development server address), which cannot happen
// with the shipped constants; std::bad_alloc on exhausted memory. Called once, on the
// context-creation thread.
platform::AppContext build_context(platform::EmbeddedAssetTable table);

// Body of the context-creation thread: build_context(table), with any failure of it turned into an
// error for the start-up code to report (it then ends the process with code 101).
[[nodiscard]] platform::Result<platform::AppContext> context_thread_main(
    platform::EmbeddedAssetTable table);

// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-PRE][+BUILD], numeric parts without leading zeros
// and within 64 bits, identifiers of [0-9A-Za-z-], none empty, numeric pre-release identifiers
// without leading zeros. nullopt when `text` is not a valid version.
std::optional<platform::SemVer> parse_semver(std::string_view text);

}  // namespace velmor
