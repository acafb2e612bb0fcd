/*
 * Serves a run's keys from memory, and loads, writes and removes the single raw key kept on disk.
 * The in-memory set may start without a sealing key; the mint callback then supplies it once,
 * under the mutex that readers also take. On disk, a new random key is saved only when reading
 * yields null, so a read error never leads to an overwrite.
 */
#include "platform/ext/store_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/ext/atomic_file.h"
#include "platform/ext/store_file.h"

namespace platform {

StoreKeys::StoreKeys(std::vector<Key> held, Key seal, Mint mint)
    : held_(std::move(held)), seal_(std::move(seal)), mint_(std::move(mint)) {}

std::shared_ptr<StoreKeys> StoreKeys::single(Key key) {
  return std::make_shared<StoreKeys>(std::vector<Key>{key}, key);
}

std::vector<StoreKeys::Key> StoreKeys::keys() const {
  std::lock_guard lock(mu_);
  std::vector<Key> out = held_;
  // A null seal counts as listed, so it is never handed out. The match is by pointer: held {A}
  // with seal B gives {A, B}, with seal A just {A}.
  bool listed = !seal_;
  for (const auto& k : held_) listed = listed || k == seal_;
  if (!listed) out.push_back(seal_);
  return out;
}

Result<StoreKeys::Key> StoreKeys::sealing_key() {
  std::lock_guard lock(mu_);
  if (seal_) return seal_;
  if (!mint_) return make_error("store", "no key can seal the file");
  // Minting under the lock makes concurrent callers share one key, so the callback must not call
  // back into this object. A failure leaves seal_ null and the next call tries again.
  auto made = mint_();
  if (!made) return made.error();
  seal_ = *made;
  return seal_;
}

Result<std::shared_ptr<const StoreKey>> read_key_file(const std::filesystem::path& file) {
  auto read = read_store_file(file);
  if (!read) return read.error();
  if (!*read) return std::shared_ptr<const StoreKey>();
  auto key = StoreKey::from_bytes((*read)->view());
  if (!key) return std::shared_ptr<const StoreKey>();
  if (::chmod(file.c_str(), 0600) != 0)
    return make_error("io", "cannot restrict the key file: " + std::string(std::strerror(errno)));
  if (auto r = ensure_private_directory(file.parent_path()); !r) return r.error();
  return std::make_shared<const StoreKey>(std::move(*key));
}

Result<std::shared_ptr<const StoreKey>> load_or_create_key_file(const std::filesystem::path& file) {
  auto read = read_key_file(file);
  if (!read) return read.error();
  if (*read) return *read;
  auto key = std::make_shared<const StoreKey>(StoreKey::random());
  if (auto r = save_key_file(file, *key); !r) return r.error();
  return key;
}

Result<void> save_key_file(const std::filesystem::path& file, const StoreKey& key) {
  if (auto r = ensure_private_directory(file.parent_path()); !r) return r;
  // The temporary of the atomic write is 0600 from its creation on.
  return write_file_atomically(
      file, std::string_view(reinterpret_cast<const char*>(key.data()), StoreKey::kSize));
}

Result<void> remove_key_file(const std::filesystem::path& file) {
  // A missing file still goes on to the folder, so a repeated call can finish a half-done removal.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return make_error("io", "cannot remove the key file: " + std::string(std::strerror(errno)));
  // The folder is the key file's own; another file in it keeps it.
  (void)::rmdir(file.parent_path().c_str());
  return {};
}

}  // namespace platform
