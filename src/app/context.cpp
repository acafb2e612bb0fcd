/*
 * Builds the application's context from compiled-in constants and the service's origins, and makes
 * the options for deep links, updates and the page bridge. The context thread enters at
 * context_thread_main, which runs build_context and turns a thrown exception into an error result.
 * build_context in turn puts the version constant through parse_semver, so a malformed version
 * stops the start instead of travelling on. The functions share no mutable state, so they need no
 * order among themselves.
 */
#include "app/context.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/app_constants.h"
#include "app/permissions_config.h"
#include "app/version.h"

namespace velmor {

namespace {

constexpr std::string_view kProductName = "Velmor";
constexpr std::string_view kVersion = kAppVersion;
constexpr std::string_view kAuthors = "Brackenfield";
constexpr std::string_view kDescription = "Velmor \u2014 Desktop Metrics HUD";
constexpr std::string_view kDeepLinkScheme = "velmor";
constexpr std::string_view kUpdatePath = "/desktop/releases/latest.json";

// Release-signing setting: the public half of the key that signs update packages.
constexpr std::string_view kUpdatePublicKey =
#include "../../config/updater-pubkey.inc"
    ;

// Default window icon: 32 x 32 RGBA, opaque; drawn by tools/make-window-icon.mjs.
constexpr std::uint32_t kIconSize = 32;
constexpr std::uint8_t kWindowIcon[kIconSize * kIconSize * 4] = {
#include "app/context.icon.inc"
};

// Explicit ASCII ranges keep the test independent of the locale; a byte of a multi-byte UTF-8
// character falls in none of them.
bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A numeric part: digits only, no leading zero (except "0" itself), fits in 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports a value above 18446744073709551615 as out of range, so an overlong number
  // is refused rather than wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers, none empty, each of [0-9A-Za-z-]; numeric ones of a pre-release may
// not have leading zeros (build metadata may).
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Catches a leading, doubled or trailing dot: for "a." the second round starts at the end of
    // the text and finds an empty identifier.
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_identifier_char(c)) return false;
    }
    // "rc.01" is refused here, while "rc.0" and "rc.01a" pass, the last because it is not all
    // digits.
    if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<platform::SemVer> parse_semver(std::string_view text) {
  platform::SemVer v;
  std::string_view rest = text;
  // The build part is cut off first because it may itself hold hyphens: in "1.2.3+a-b" a search
  // for the dash first would take "b" for a pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (!valid_identifiers(build, /*pre_release=*/false)) return std::nullopt;
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-a-b" has the pre-release "a-b".
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    if (!valid_identifiers(pre, /*pre_release=*/true)) return std::nullopt;
    v.pre_release = std::string(pre);
    rest = rest.substr(0, dash);
  }
  std::size_t dot1 = rest.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  std::size_t dot2 = rest.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  // For "1.20.3" the dots are at 1 and 4, so the parts are "1", two characters from 2 ("20") and
  // the rest from 5 ("3").
  auto major = parse_number(rest.substr(0, dot1));
  auto minor = parse_number(rest.substr(dot1 + 1, dot2 - dot1 - 1));
  auto patch = parse_number(rest.substr(dot2 + 1));  // a third dot makes this fail
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

platform::AppContext build_context(platform::EmbeddedAssetTable table,
                                   const ServiceOrigins& origins) {
  platform::AppContext ctx;

  // Identity.
  ctx.config.product_name = std::string(kProductName);
  // The configuration keeps the version as text, while the package information below holds the
  // same constant parsed.
  ctx.config.version = std::string(kVersion);
  ctx.config.identifier = std::string(kAppIdentifier);

  // Asset provider over the table: the streams stay compressed.
  ctx.assets = std::make_unique<platform::AssetProvider>(table);

  // Package information.
  auto version = parse_semver(kVersion);
  if (!version)
    throw std::runtime_error("application version does not parse as a semantic version");
  ctx.package.name = std::string(kProductName);
  ctx.package.version = std::move(*version);
  ctx.package.authors = std::string(kAuthors);
  ctx.package.description = std::string(kDescription);

  // Permission authority.
  ctx.permissions = build_permissions(origins);

  // The default window icon refers to the constant pixels.
  ctx.default_window_icon = platform::Image{kWindowIcon, kIconSize, kIconSize};
  return ctx;
}

platform::Result<platform::AppContext> context_thread_main(platform::EmbeddedAssetTable table,
                                                           const ServiceOrigins& origins) {
  try {
    return build_context(table, origins);
  } catch (const std::exception& e) {
    // Reached for anything derived from std::exception, which covers both the version failure and
    // exhausted memory; the exception's text becomes the message.
    return platform::make_error("context", e.what());
  }
}

platform::ext::DeepLinkOptions deep_link_options(std::vector<std::string> start_arguments) {
  return {{std::string(kDeepLinkScheme)}, std::move(start_arguments)};
}

platform::ext::UpdaterOptions updater_options(const ServiceOrigins& origins) {
  // The path brings its own leading slash, so the API origin must not end in one, or the URL gets
  // a double slash.
  return {origins.api + std::string(kUpdatePath), std::string(kUpdatePublicKey)};
}

platform::Json page_bridge_values(const ServiceOrigins& origins) {
  // Each inner list starts with a string key, which makes the JSON library build nested objects
  // rather than arrays.
  return {{"origins", {{"api", origins.api}, {"web", origins.web}}}};
}

}  // namespace velmor
