#pragma once
// Store files at rest: an XChaCha20-Poly1305 envelope around the file's JSON text, with the file
// name as associated data (so a sealed file renamed to another store's name does not open), and
// the buffers that hold plaintext, which wipe themselves. Pure; any thread.
//
// Envelope: 8 magic bytes (the first is NUL, so it can never be taken for JSON text), a 24-byte
// random nonce, then the ciphertext with its 16-byte tag.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Bytes that may hold a secret; wiped (sodium_memzero) when cleared or destroyed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::string& str() { return bytes_; }
  std::string_view view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Zeroes the whole buffer (its spare capacity too) and empties it.
  void wipe();

 private:
  std::string bytes_;
};

// A 256-bit key; wiped when destroyed.
class StoreKey {
 public:
  static constexpr std::size_t kSize = 32;
  StoreKey();  // all zero; fill bytes() or use random()
  StoreKey(const StoreKey&) = delete;
  StoreKey& operator=(const StoreKey&) = delete;
  ~StoreKey();

  static StoreKey random();
  // Exactly kSize bytes, else nullopt.
  static std::optional<StoreKey> from_bytes(std::string_view bytes);
  StoreKey(StoreKey&& other) noexcept;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kSize> bytes_;
};

// Whether `file_bytes` begins like an envelope (its magic); says nothing of whether it opens.
bool looks_sealed(std::string_view file_bytes);

// The envelope of `plaintext` under `key`, bound to `name`.
std::string seal(const StoreKey& key, std::string_view name, std::string_view plaintext);

// The plaintext, or nullopt when `sealed` is not an envelope of `name` under `key` (tampered,
// truncated, another key or another name).
std::optional<SecretBytes> open_sealed(const StoreKey& key, std::string_view name,
                                       std::string_view sealed);

}  // namespace platform
