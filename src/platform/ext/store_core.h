#pragma once
// Key-value JSON store files in one private directory. Each file has at most one in-memory store,
// shared by every page and by the host; changes reach the disk only through save(), which replaces
// the file atomically (0600 temporary, fsync, rename) inside a 0700 directory.
//
// Files named as encrypted are kept at rest in an XChaCha20-Poly1305 envelope (store_crypto.h)
// whose keys come from a StoreKeySource, asked once, asynchronously, on their first opening. Such a
// file opens with whichever key the run holds that sealed it, and its saves keep that key; a file
// written in clear text by an earlier version still opens, and the next save seals it.
//
// Nothing is lost: a file that cannot be read as a JSON object (or does not decrypt) opens as an
// empty store and stays as it is until the store's next save, which first renames it aside, with
// one diagnostic line; so a reader that never saves (the host) changes nothing. A save looks at
// the file again: one that another writer has replaced since it was read, with something that
// cannot be read, is kept aside the same way. A store name that is a symbolic link, a directory
// or another non-regular file is refused with an error that says so.
//
// Threads: every member may be called from any thread (each store and the core hold a mutex),
// except open_async(), which belongs to the main thread; in this application all of it is used on
// the main thread.
#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ext/atomic_file.h"
#include "platform/ext/store_file.h"
#include "platform/ext/store_key.h"
#include "platform/json.h"
#include "platform/result.h"

namespace platform {

// What every store of a core shares: the test hooks of the atomic write and the diagnostics.
struct StoreIo {
  AtomicWriteHooks hooks;
  StoreDiagnostics diagnostics;
};

class Store {
 public:
  // `keys`: the file is encrypted at rest with one of them; nullptr for a clear-text store file.
  Store(std::filesystem::path file, std::shared_ptr<const StoreIo> io,
        std::shared_ptr<StoreKeys> keys = nullptr);

  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  bool has(const std::string& key) const;
  bool erase(const std::string& key);  // true when the key was there
  std::vector<std::string> keys() const;
  Json values() const;   // array, in key order
  Json entries() const;  // array of [key, value], in key order
  std::size_t length() const;
  void clear();
  // Back to the initial contents; with no defaults configured that is empty.
  void reset();
  // Replaces the contents with the file's. A missing or empty file gives an empty store, and so
  // does a file that holds no JSON object (or does not decrypt), which the next save keeps aside.
  // An error (contents unchanged) when the file cannot be read or is not a regular file.
  [[nodiscard]] Result<void> reload();
  // Writes the whole contents; concurrent saves land in the order they took their snapshot. What
  // lies on disk and cannot be read (found so by the last reading, or put there by another writer
  // since) is renamed aside first; when that fails, nothing is written and the save fails, as it
  // does when the name no longer holds a regular file. An encrypted file is sealed with the key
  // that opened it, else with the run's sealing key; without one the save fails before anything
  // is moved or written.
  [[nodiscard]] Result<void> save();
  Json snapshot() const;  // the whole object

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest digest(std::string_view bytes);
  // The object that a file's bytes hold (opened first, with whichever held key opens them, when
  // they are sealed; that key goes to `opened_by`), or nullopt with the reason in `why`.
  std::optional<Json> decode(std::string_view bytes, std::string& why,
                             std::shared_ptr<const StoreKey>* opened_by = nullptr) const;

  const std::filesystem::path file_;
  std::shared_ptr<const StoreIo> io_;
  std::shared_ptr<StoreKeys> keys_;
  mutable std::mutex mu_;
  std::mutex save_mu_;
  Json data_ = Json::object();
  // The key that opened the file as it is on disk (the last save's), while there is one.
  std::shared_ptr<const StoreKey> sealed_with_;
  // Why the file on disk could not be read, while it is still there to keep aside.
  std::optional<std::string> unreadable_;
  // The bytes last read from the file or written to it (nullopt: none), to tell at a save whether
  // another writer has replaced them.
  std::optional<Digest> on_disk_;
};

class StoreCore {
 public:
  StoreCore();
  explicit StoreCore(std::filesystem::path dir);
  ~StoreCore();
  StoreCore(const StoreCore&) = delete;
  StoreCore& operator=(const StoreCore&) = delete;

  // Sets the directory once (the store extension does so from the application's data directory
  // unless the core was built with one); later calls are ignored.
  void set_directory(std::filesystem::path dir);
  std::filesystem::path directory() const;

  // Names the files kept encrypted and where their keys come from. Set before the first opening.
  void set_encryption(std::set<std::string, std::less<>> files,
                      std::shared_ptr<StoreKeySource> keys);
  bool encrypted(std::string_view name) const;

  // Why `name` cannot name a store file, as a page is told (never quoting the name); nullopt when
  // it can. A name is a bare file name (not empty, not ".", without "/", "\\", ".." or NUL), holds
  // no control character (C0, DEL, C1), and is at most kMaxNameBytes long, so that the names made
  // from it (a save's temporary, the copy kept aside) fit the file system's NAME_MAX (255 bytes).
  static std::optional<std::string> name_problem(std::string_view name);
  static bool valid_name(std::string_view name) { return !name_problem(name); }
  static constexpr std::size_t kMaxNameBytes =
      NAME_MAX - std::max(kTemporaryNameExtraBytes, kKeptAsideNameExtraBytes);

  // The store of `name`, read from disk on first use. Refuses invalid names without touching
  // anything. For an encrypted file whose key has not arrived yet it fails; use open_async.
  [[nodiscard]] Result<std::shared_ptr<Store>> open(std::string_view name);
  // Main thread. Like open(), but the first opening of an encrypted file waits (without blocking)
  // for the keys; `done` runs on the main thread, at once when nothing needs waiting for. When the
  // keys cannot be had, every waiting opening fails and the next one asks again.
  void open_async(std::string_view name, std::function<void(Result<std::shared_ptr<Store>>)> done);
  // The store of `name` if it has been opened, else nullptr.
  std::shared_ptr<Store> find(std::string_view name) const;

  // For tests: runs between the write and the rename of every save of stores opened later.
  void set_write_hooks(AtomicWriteHooks hooks);
  // For tests: receives the diagnostic lines of stores opened later (default: standard error).
  void set_diagnostics(StoreDiagnostics diagnostics);
  StoreDiagnostics diagnostics() const;

 private:
  struct KeyWait;
  void keys_arrived(Result<std::shared_ptr<StoreKeys>> keys);

  mutable std::mutex mu_;
  std::filesystem::path dir_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
  std::shared_ptr<const StoreIo> io_ = std::make_shared<StoreIo>();
  std::set<std::string, std::less<>> encrypted_;
  std::shared_ptr<StoreKeySource> key_source_;
  std::shared_ptr<StoreKeys> keys_;
  // Shared with the pending key fetch, which must not reach a core that has gone.
  std::shared_ptr<KeyWait> wait_;
};

}  // namespace platform
