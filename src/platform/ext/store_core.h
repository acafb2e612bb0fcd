#pragma once
// Key-value JSON store files in one private directory. Each file has at most one in-memory store,
// shared by every page and by the host; changes reach the disk only through save(), which replaces
// the file atomically (0600 temporary, fsync, rename) inside a 0700 directory.
//
// Threads: every member may be called from any thread (each store and the core hold a mutex);
// in this application they are used on the main thread.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ext/atomic_file.h"
#include "platform/json.h"
#include "platform/result.h"

namespace platform {

class Store {
 public:
  Store(std::filesystem::path file, std::shared_ptr<const AtomicWriteHooks> hooks);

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
  // Replaces the contents with the file's. A missing file, or one that is not a JSON object,
  // gives an empty store; only an unreadable file is an error (contents then unchanged).
  [[nodiscard]] Result<void> reload();
  // Writes the whole contents; concurrent saves land in the order they took their snapshot.
  [[nodiscard]] Result<void> save();
  Json snapshot() const;  // the whole object

 private:
  const std::filesystem::path file_;
  std::shared_ptr<const AtomicWriteHooks> hooks_;
  mutable std::mutex mu_;
  std::mutex save_mu_;
  Json data_ = Json::object();
};

class StoreCore {
 public:
  StoreCore() = default;
  explicit StoreCore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Sets the directory once (the store extension does so from the application's data directory
  // unless the core was built with one); later calls are ignored.
  void set_directory(std::filesystem::path dir);
  std::filesystem::path directory() const;

  // A bare file name: not empty, not ".", not absolute, without "/", "\\" or "..".
  static bool valid_name(std::string_view name);

  // The store of `name`, read from disk on first use (a file that is missing, not JSON or not an
  // object opens empty). Refuses invalid names without touching anything.
  [[nodiscard]] Result<std::shared_ptr<Store>> open(std::string_view name);
  // The store of `name` if it has been opened, else nullptr.
  std::shared_ptr<Store> find(std::string_view name) const;

  // For tests: runs between the write and the rename of every save of stores opened later.
  void set_write_hooks(AtomicWriteHooks hooks);

 private:
  mutable std::mutex mu_;
  std::filesystem::path dir_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
  std::shared_ptr<const AtomicWriteHooks> hooks_ = std::make_shared<AtomicWriteHooks>();
};

}  // namespace platform
