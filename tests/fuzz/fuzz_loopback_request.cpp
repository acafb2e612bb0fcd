// What a browser (or anything else on this machine) sends to the loopback sign-in receiver: one
// read of raw bytes, possibly cut anywhere. The parts taken out are parts of the input, and the
// tokens handed to the page are valid UTF-8 (so the page's JSON never breaks on them).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oauth/loopback_request.h"
#include "platform/json.h"

namespace {

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oauth = velmor::oauth;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string_view target = oauth::request_target(bytes);
  if (!within(target, bytes)) std::abort();
  const std::string_view query = oauth::query_of(target);
  if (!within(query, target) || query.find('?') != std::string_view::npos) std::abort();

  // Strict serialisation throws on invalid UTF-8.
  const auto tokens = oauth::parse_loopback_request(bytes);
  (void)tokens.to_json().dump();
  (void)platform::Json(oauth::url_decode(bytes)).dump();
  return 0;
}
