#pragma once
// The compiled-in application context: identity, package information, the default window icon,
// the permission authority and the asset provider; and the options of the extensions that take
// any. Every value is a constant of the program or comes from the service's origins; nothing is
// read from disk.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service_origins.h"
#include "platform/app_context.h"
#include "platform/assets.h"
#include "platform/ext/deep_link.h"
#include "platform/ext/updater.h"
#include "platform/json.h"
#include "platform/result.h"

namespace velmor {

// Builds the whole context from constants and `origins` (the HTTP fetch scope) and moves `table`
// into its asset provider. No side effect; nothing is decompressed. Throws std::runtime_error if
// the version constant fails to parse, which cannot happen with the shipped constant;
// std::bad_alloc on exhausted memory. Called once, on the context-creation thread.
platform::AppContext build_context(platform::EmbeddedAssetTable table,
                                   const ServiceOrigins& origins);

// Body of the context-creation thread: build_context(table, origins), with any failure of it
// turned into an error for the start-up code to report (it then ends the process with code 101).
[[nodiscard]] platform::Result<platform::AppContext> context_thread_main(
    platform::EmbeddedAssetTable table, const ServiceOrigins& origins);

// The deep-link extension's options: the "velmor" scheme, links among `start_arguments` (the
// process's arguments without argv[0]).
platform::ext::DeepLinkOptions deep_link_options(std::vector<std::string> start_arguments);

// The updater's options: the manifest under the API origin and the release-signing public key.
platform::ext::UpdaterOptions updater_options(const ServiceOrigins& origins);

// What every page's bridge object names (AppBuilder::bridge_values): the service's origins,
// {"origins": {"api": …, "web": …}}, so the pages call the origins that the fetch scope and the
// update endpoint were built from.
platform::Json page_bridge_values(const ServiceOrigins& origins);

// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-PRE][+BUILD], numeric parts without leading zeros
// and within 64 bits, identifiers of [0-9A-Za-z-], none empty, numeric pre-release identifiers
// without leading zeros. nullopt when `text` is not a valid version.
std::optional<platform::SemVer> parse_semver(std::string_view text);

}  // namespace velmor
