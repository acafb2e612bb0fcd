// Signature files (.minisig) as the update server hands them out, and public-key files: parsing
// never fails unsafely, and no text passes verification for the signed content but one that
// carries the original signature and trusted comment (the untrusted comment may differ).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ext/minisign.h"

namespace {

namespace ms = platform::minisign;

// A key made for this target and one prehashed signature with it over kContent; only the public
// parts are kept here.
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 80A7019DF5D02241\n"
    "RWRBItD1nQGngABOhA10PbqUgZEO07tRt42rU6FnoZ128YWFQDT8Grkt\n";
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RURBItD1nQGngA5RsG8HIfc7SEGiUKnSB75g+ZwDvHNgrva46p2oD3RE10R03jCPxbU6pGWH+ZCQh928vyOKqhvp8HDqut"
    "wNrQ8=\n"
    "trusted comment: timestamp:1700000000 file:velmor\n"
    "uBPcGiNS9pb0cFSYv24lcWY7uj811nfZZP7VgsI7xXbXIFCrYS1+i+Qz/M0wZr+8UX5ZeM8PhMI1OKiSYTOkAg==\n";
constexpr std::string_view kContent = "release build";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ms::PublicKey key = [] {
    auto k = ms::parse_public_key_file(kPublicKey);
    if (!k) std::abort();
    return *k;
  }();
  static const ms::Signature original = [] {
    auto s = ms::parse_signature(kSignature);
    if (!s || !ms::verify(key, *s, ms::hash_bytes(kContent))) std::abort();
    return *s;
  }();
  static const ms::Digest digest = ms::hash_bytes(kContent);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ms::parse_public_key_file(text);
  (void)ms::parse_public_key_setting(text);
  auto sig = ms::parse_signature(text);
  if (!sig) return 0;
  if (ms::key_id_hex(sig->key_id).size() != 16) std::abort();
  if (ms::verify(key, *sig, digest)) {
    if (!sig->prehashed || sig->signature != original.signature ||
        sig->trusted_comment != original.trusted_comment ||
        sig->global_signature != original.global_signature)
      std::abort();
  }
  return 0;
}
