#pragma once
// Where the key of the encrypted store files comes from. The store asks once, asynchronously, and
// keeps the answer for the life of the process.
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/ext/store_crypto.h"
#include "platform/result.h"

namespace platform {

class StoreKeySource {
 public:
  using Done = std::function<void(Result<std::shared_ptr<const StoreKey>>)>;
  virtual ~StoreKeySource() = default;
  // Main thread. Calls `done` exactly once, on the main thread, with the key or the reason there
  // is none; it may do so before fetch() returns. Never blocks the thread on outside services.
  virtual void fetch(Done done) = 0;
};

// The key in `file`, a 0600 file of its own 0700 folder (both made, and their modes set, when
// needed); a missing or damaged key file gets a new random key. Synchronous, local files only.
[[nodiscard]] Result<std::shared_ptr<const StoreKey>> load_or_create_key_file(
    const std::filesystem::path& file);

// Writes `key` to `file` as load_or_create_key_file() reads it (0600, in a 0700 folder).
[[nodiscard]] Result<void> save_key_file(const std::filesystem::path& file, const StoreKey& key);

}  // namespace platform
