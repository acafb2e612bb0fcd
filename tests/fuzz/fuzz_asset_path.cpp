// Request paths of the app's URI scheme, as a page (or a link into it) can write them: every path
// decodes to valid UTF-8 and is answered from the embedded pages (at worst with "/index.html").
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/assets.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const platform::AssetProvider provider(platform::embedded_asset_table());
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  // Strict serialisation throws on invalid UTF-8: the decoded path must never hold any.
  (void)platform::Json(platform::percent_decode_path(path)).dump();

  auto served = platform::serve_request(provider, path);
  if (!served || served->bytes.empty() || served->mime_type.empty()) std::abort();
  return 0;
}
