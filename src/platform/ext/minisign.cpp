/*
 * Reads minisign key and signature texts and checks a file's content against them. Both parsers
 * split the text into lines, decode the base64 lines into buffers of exact size and copy the
 * fields out by offset, so a caller gets a complete value or an error. verify_file joins the
 * steps: it parses the signature, hashes the file in blocks and hands the digest to verify, which
 * makes the decision. The functions share no state of their own, and those that call libsodium
 * start it first.
 */
#include "platform/ext/minisign.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform::minisign {
namespace {

// The blank at the end is part of each prefix: a line without it is refused, and the trusted
// comment's text begins right after it.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

Error refused(std::string message) { return make_error("signature", std::move(message)); }

// sodium_init returns 0 the first time, 1 when the library is already started and -1 on failure,
// so asking again before each use costs little and is no error.
bool sodium_ready() { return sodium_init() >= 0; }

// Lines split at "\n", each without a trailing "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text` and live no longer than it does. A final newline adds no empty
  // line: "a\n" gives one line, "a\n\n" gives "a" and an empty one.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Decodes standard base64 that must hold exactly `n` bytes, the whole text used.
bool decode_exact(std::string_view b64, std::uint8_t* out, std::size_t n) {
  // The encoded length libsodium reports counts a terminating NUL, hence the -1. The 42 bytes of a
  // key take 56 characters, the 74 of a signature 100, and the 64 of a global signature 88 with
  // padding.
  if (!sodium_ready() ||
      b64.size() != sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL) - 1)
    return false;
  std::size_t got = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, n, b64.data(), b64.size(), nullptr, &got, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Given an end pointer, sodium_base642bin stops at the first character it cannot use and still
  // reports success, so both the byte count and the stopping place have to be checked.
  return got == n && end == b64.data() + b64.size();
}

// Lets a file end in extra newlines while text after the expected lines is refused. True when
// `from` is at or past the end.
bool only_blank_lines(const std::vector<std::string_view>& lines, std::size_t from) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (!lines[i].empty()) return false;
  return true;
}

}  // namespace

Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted) || !only_blank_lines(lines, 2))
    return refused("the public key is not a minisign public-key file");
  // Layout: 2 bytes of algorithm, 8 of key id, 32 of key. The offsets 2 and 10 in the copies below
  // follow from it.
  std::array<std::uint8_t, 2 + 8 + 32> bin{};
  if (!decode_exact(lines[1], bin.data(), bin.size()))
    return refused("the public key's key line is not valid");
  if (bin[0] != 'E' || bin[1] != 'd') return refused("the public key is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), bin.data() + 2, 8);
  std::memcpy(key.key.data(), bin.data() + 10, 32);
  return key;
}

Result<PublicKey> parse_public_key_setting(std::string_view base64_text) {
  if (!sodium_ready()) return refused("the crypto library cannot start");
  // Decoded base64 is never longer than its text, so a buffer of the text's size is enough; it is
  // cut to the decoded length before it is parsed.
  std::string file(base64_text.size(), '\0');
  std::size_t got = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                        base64_text.data(), base64_text.size(), nullptr, &got, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64_text.data() + base64_text.size())
    return refused("the public key setting is not base64");
  file.resize(got);
  return parse_public_key_file(file);
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted) ||
      !only_blank_lines(lines, 4))
    return refused("the signature is not a minisign signature");
  std::array<std::uint8_t, 2 + 8 + 64> bin{};
  if (!decode_exact(lines[1], bin.data(), bin.size()))
    return refused("the signature line is not valid");
  Signature sig;
  // Both forms parse, so that verify can refuse the legacy one with a message of its own; the
  // second letter's case is the only difference.
  if (bin[0] == 'E' && bin[1] == 'D')
    sig.prehashed = true;
  else if (bin[0] == 'E' && bin[1] == 'd')
    sig.prehashed = false;
  else
    return refused("the signature's algorithm is unknown");
  std::memcpy(sig.key_id.data(), bin.data() + 2, 8);
  std::memcpy(sig.signature.data(), bin.data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (!decode_exact(lines[3], sig.global_signature.data(), sig.global_signature.size()))
    return refused("the global signature line is not valid");
  return sig;
}

std::string key_id_hex(const KeyId& id) {
  std::uint64_t n = 0;
  // Goes from the last byte to the first, so id[7] ends up in the highest digits: the bytes 01 02
  // 03 04 05 06 07 08 print as 0807060504030201.
  for (int i = 7; i >= 0; --i) n = (n << 8) | id[static_cast<std::size_t>(i)];
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIX64, n);
  return hex;
}

Result<Digest> hash_file(int fd) {
  if (!sodium_ready()) return refused("the crypto library cannot start");
  crypto_generichash_state state;
  // No key, and the full 64 bytes of output. BLAKE2b mixes the output length into its start state,
  // so this length and the one given to the final call must both be Digest's size.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buf(1 << 16);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return make_error("io", std::string("cannot read the file: ") + std::strerror(errno));
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
    // Moves on by what was really read, so a short read loses nothing; an interrupted read is
    // tried again at the same offset.
    offset += n;
  }
  Digest d{};
  crypto_generichash_final(&state, d.data(), d.size());
  return d;
}

Digest hash_bytes(std::string_view bytes) {
  Digest d{};
  if (sodium_ready())
    crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
  return d;
}

Result<void> verify(const PublicKey& key, const Signature& sig, const Digest& digest) {
  if (!sodium_ready()) return refused("the crypto library cannot start");
  if (!sig.prehashed) return refused("legacy (not prehashed) signatures are not accepted");
  // The id only selects the key and gives a clearer message than a failed check would. Equal ids
  // prove nothing by themselves; the two checks below do.
  if (sig.key_id != key.key_id)
    return refused("the signature was made with key " + key_id_hex(sig.key_id) + ", not with " +
                   key_id_hex(key.key_id));
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0)
    return refused("the signature does not match the file");
  // The global signature covers the 64 raw signature bytes followed by the comment's text without
  // its prefix, in this order; any other order or an added byte makes the check fail.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return refused("the trusted comment's signature does not verify");
  return {};
}

Result<void> verify_file(const PublicKey& key, std::string_view signature_text, int fd) {
  auto sig = parse_signature(signature_text);
  if (!sig) return sig.error();
  // The cheap refusals come before the whole file is read.
  if (!sig->prehashed || sig->key_id != key.key_id) return verify(key, *sig, Digest{});
  auto digest = hash_file(fd);
  if (!digest) return digest.error();
  return verify(key, *sig, *digest);
}

}  // namespace platform::minisign
