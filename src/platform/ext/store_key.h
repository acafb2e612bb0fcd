#pragma once
// Where the keys of the encrypted store files come from. The store asks once, asynchronously, and
// keeps the answer for the life of the process.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ext/store_crypto.h"
#include "platform/result.h"

namespace platform {

// The keys one run holds for its encrypted files. A file opens with whichever of them sealed it,
// so a key that sealed a file is never shadowed by another that the run also holds; a file that
// none of them opens (or that is new) is sealed with the sealing key. When the run cannot have a
// sealing key up front (the keyring could not be reached and there is no key file yet), `mint`
// makes one the first time a save needs it, so a run that only reads makes no key: such a save is
// a change the pages asked for, and a file there that a key out of reach may open is kept aside
// before the new one is written (Store::save), so nothing that key sealed is lost. Thread-safe.
class StoreKeys {
 public:
  using Key = std::shared_ptr<const StoreKey>;
  using Mint = std::function<Result<Key>()>;

  StoreKeys(std::vector<Key> held, Key seal, Mint mint = {});
  // One key that both opens and seals.
  static std::shared_ptr<StoreKeys> single(Key key);

  // Every key to try on a sealed file, the minted one included once it is made.
  std::vector<Key> keys() const;
  // The key for a file that no held key opens; the first call without one mints it. An error
  // when there is none and no way to make one.
  [[nodiscard]] Result<Key> sealing_key();

 private:
  mutable std::mutex mu_;
  std::vector<Key> held_;
  Key seal_;
  Mint mint_;
};

class StoreKeySource {
 public:
  using Done = std::function<void(Result<std::shared_ptr<StoreKeys>>)>;
  virtual ~StoreKeySource() = default;
  // Main thread. Calls `done` exactly once, on the main thread, with the keys or the reason there
  // are none; it may do so before fetch() returns. Never blocks the thread on outside services.
  virtual void fetch(Done done) = 0;
};

// The key in `file`, or nullptr when there is none or it is not a key (a key file of the wrong
// size cannot open anything). Loose modes of a key file and its folder are tightened.
// Synchronous, local files only.
[[nodiscard]] Result<std::shared_ptr<const StoreKey>> read_key_file(
    const std::filesystem::path& file);

// The key in `file`, a 0600 file of its own 0700 folder (both made, and their modes set, when
// needed); a missing or damaged key file gets a new random key. Synchronous, local files only.
[[nodiscard]] Result<std::shared_ptr<const StoreKey>> load_or_create_key_file(
    const std::filesystem::path& file);

// Writes `key` to `file` as load_or_create_key_file() reads it (0600, in a 0700 folder).
[[nodiscard]] Result<void> save_key_file(const std::filesystem::path& file, const StoreKey& key);

// Removes `file`, and its folder when that is left empty. A missing file is no error.
[[nodiscard]] Result<void> remove_key_file(const std::filesystem::path& file);

}  // namespace platform
