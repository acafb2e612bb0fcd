#pragma once
// Embedded assets: a constant table of (path, Brotli stream) generated at build time from the page
// build, and the read-only provider over it. Thread-safe: the provider holds no mutable state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {

struct AssetEntry {
  std::string_view path;                 // "/index.html", "/assets/..."
  std::span<const std::uint8_t> stored;  // Brotli stream as stored
};

struct CspHash {
  enum class Kind { Script, Style } kind = Kind::Script;
  std::string_view value;  // "'sha256-…'" (53 characters)
};

// The generated table (constant data; nothing here is ever changed).
struct EmbeddedAssetTable {
  std::span<const AssetEntry> entries;     // in the generator's order (byte order of the paths)
  std::span<const CspHash> global_hashes;  // the page script's hash
  // Per-document hashes: none are generated (no content security policy is configured).
  std::span<const std::pair<std::string_view, std::span<const CspHash>>> per_document;
};

// Read-only provider over the table; safe to call from several threads at once (each get works on
// its own buffer). Owned by the application context for the life of the process.
class AssetProvider {
 public:
  explicit AssetProvider(EmbeddedAssetTable table);

  // Decompressed bytes of the entry with exactly this path (byte-exact, case-sensitive). Nothing is
  // cached: every call decompresses again. A missing path and a corrupt stream both give nullopt.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // Every entry as (path, stored Brotli bytes), in the table's order.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list() const;
  // The global script hashes, then the document's own (none are generated).
  std::vector<CspHash> hashes_for(std::string_view document_path) const;

 private:
  EmbeddedAssetTable table_;
  // path -> position in table_.entries. The keys view the table's constant path strings.
  std::unordered_map<std::string_view, std::size_t> index_;
};

// A page request answered from the provider.
struct ServedAsset {
  std::string key;  // the asset path that was found, e.g. "/index.html" for "/hud"
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
};

// How the app's URI scheme answers the path of a request: strip one trailing "/", percent-decode
// (invalid UTF-8 becomes U+FFFD), "" becomes "index.html", else one leading "/" goes; the key is
// "/" + that. Then try key, key + ".html", key + "/index.html" and finally "/index.html". nullopt
// only when none of them exists. Module scripts need "text/javascript": WebKit refuses them
// otherwise. Any thread.
std::optional<ServedAsset> serve_request(const AssetProvider& provider, std::string_view path);

// MIME type for an asset path, by its extension.
std::string_view mime_type_for(std::string_view asset_path);

// Percent-decodes a request path; sequences that are not "%" + two hex digits stay as they are, and
// bytes that do not form valid UTF-8 are replaced by U+FFFD (one per maximal invalid subpart).
std::string percent_decode_path(std::string_view path);

// Generated at build time (gen/embedded_assets.cpp).
EmbeddedAssetTable embedded_asset_table();

}  // namespace platform
