#pragma once
// Minisign public keys and signatures, and their check with libsodium (Ed25519, BLAKE2b-512).
//
// Only prehashed signatures ("ED": Ed25519 over the BLAKE2b-512 digest of the content) pass; the
// legacy form ("Ed", over the content itself) is refused. A signature passes only when it names
// the key's id, its signature verifies over the digest, and its global signature verifies over
// the signature and the trusted comment, so the comment cannot be altered either.
//
// Every refusal is an Error of category "signature" whose message says which check failed; no
// message holds key material beyond key ids. Any thread; no state.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::minisign {

using KeyId = std::array<std::uint8_t, 8>;
using Digest = std::array<std::uint8_t, 64>;  // BLAKE2b-512

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};  // Ed25519
};

struct Signature {
  bool prehashed = false;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: an "untrusted comment: " line, then the key's base64 line.
[[nodiscard]] Result<PublicKey> parse_public_key_file(std::string_view text);

// The updater's key setting: the base64 text of a public-key file.
[[nodiscard]] Result<PublicKey> parse_public_key_setting(std::string_view base64_text);

// The text of a .minisig file: untrusted comment, signature, trusted comment, global signature.
[[nodiscard]] Result<Signature> parse_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string key_id_hex(const KeyId& id);

// BLAKE2b-512 of everything in the file `fd`, read from offset 0 (the file offset is not used).
[[nodiscard]] Result<Digest> hash_file(int fd);
[[nodiscard]] Digest hash_bytes(std::string_view bytes);

// Checks `sig` against `key` for content whose BLAKE2b-512 digest is `digest`.
[[nodiscard]] Result<void> verify(const PublicKey& key, const Signature& sig, const Digest& digest);

// Parses `signature_text` and checks it against the content of the file `fd`.
[[nodiscard]] Result<void> verify_file(const PublicKey& key, std::string_view signature_text,
                                       int fd);

}  // namespace platform::minisign
