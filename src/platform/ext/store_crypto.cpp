/*
 * Seals and opens the bytes of a store file with libsodium and wipes the buffers that held keys or
 * plaintext. seal() writes magic, nonce and ciphertext into one string; open_sealed() checks that
 * layout, then authenticates and decrypts it with the same key and name. Both make sure that
 * libsodium is initialised first.
 */
#include "platform/ext/store_crypto.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// The explicit length matters: taken as a C string, the leading NUL would give an empty view, and
// looks_sealed() would accept every file.
constexpr std::string_view kMagic("\0KVSEAL1", 8);
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == StoreKey::kSize);

void ensure_sodium() {
  // Thread-safe and idempotent; fails only when the system has no randomness source.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Wiped before the move, since assigning to the string could release the old buffer with its
    // bytes still in it.
    wipe();
    bytes_ = std::move(other.bytes_);
    // A short string is stored inside the object and copied by a move, so the source may still
    // hold the bytes.
    other.wipe();
  }
  return *this;
}

void SecretBytes::wipe() {
  // The spare capacity may hold bytes of an earlier, longer content.
  bytes_.resize(bytes_.capacity());
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

StoreKey::StoreKey() { bytes_.fill(0); }
StoreKey::~StoreKey() { sodium_memzero(bytes_.data(), bytes_.size()); }
StoreKey::StoreKey(StoreKey&& other) noexcept : bytes_(other.bytes_) {
  // Moving an array copies it, so the source is zeroed to leave one copy of the key.
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

StoreKey StoreKey::random() {
  ensure_sodium();
  StoreKey key;
  crypto_aead_xchacha20poly1305_ietf_keygen(key.data());
  return key;
}

std::optional<StoreKey> StoreKey::from_bytes(std::string_view bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  StoreKey key;
  std::memcpy(key.data(), bytes.data(), kSize);
  return key;
}

bool looks_sealed(std::string_view file_bytes) { return file_bytes.starts_with(kMagic); }

std::string seal(const StoreKey& key, std::string_view name, std::string_view plaintext) {
  ensure_sodium();
  // For the 2-byte text {} this is 8 + 24 + 2 + 16 = 50 bytes.
  std::string out(kMagic.size() + kNonce + plaintext.size() + kTag, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, kMagic.data(), kMagic.size());
  unsigned char* nonce = p + kMagic.size();
  // A fresh nonce for each call; reusing one under the same key would break the encryption.
  randombytes_buf(nonce, kNonce);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonce, &written, bytes_of(plaintext),
                                             plaintext.size(), bytes_of(name), name.size(), nullptr,
                                             nonce, key.data());
  out.resize(kMagic.size() + kNonce + written);
  return out;
}

std::optional<SecretBytes> open_sealed(const StoreKey& key, std::string_view name,
                                       std::string_view sealed) {
  ensure_sodium();
  // At least 48 bytes are needed, which also keeps the subtractions below from wrapping around.
  // Exactly 48 bytes can hold an empty plaintext.
  if (!looks_sealed(sealed) || sealed.size() < kMagic.size() + kNonce + kTag) return std::nullopt;
  const unsigned char* nonce = bytes_of(sealed) + kMagic.size();
  const std::size_t cipher_size = sealed.size() - kMagic.size() - kNonce;
  // From 50 sealed bytes, cipher_size is 18 and the plaintext 2. The buffer wipes itself on the
  // failure return too.
  SecretBytes plain(std::string(cipher_size - kTag, '\0'));
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.str().data()), &length, nullptr, nonce + kNonce,
          cipher_size, bytes_of(name), name.size(), nonce, key.data()) != 0)
    return std::nullopt;
  plain.str().resize(length);
  return plain;
}

}  // namespace platform
