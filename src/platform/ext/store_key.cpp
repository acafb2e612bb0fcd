#include "platform/ext/store_key.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/ext/atomic_file.h"
#include "platform/ext/store_file.h"

namespace platform {

Result<std::shared_ptr<const StoreKey>> load_or_create_key_file(const std::filesystem::path& file) {
  if (auto r = ensure_private_directory(file.parent_path()); !r) return r.error();
  auto read = read_store_file(file);
  if (!read) return read.error();
  if (*read) {
    if (auto key = StoreKey::from_bytes((*read)->view())) {
      if (::chmod(file.c_str(), 0600) != 0)
        return make_error("io",
                          "cannot restrict the key file: " + std::string(std::strerror(errno)));
      return std::make_shared<const StoreKey>(std::move(*key));
    }
    // A key file of the wrong size cannot open anything: it gets a new key like a missing one.
  }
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

}  // namespace platform
