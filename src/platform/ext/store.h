#pragma once
// The key-value store extension ("store"): pages load a store file by name and get a resource id
// for it; every id of the same file refers to the one shared in-memory store of `core`. A page
// gets one id per file: loading it again (or finding it with get_store) answers the same id, so
// the ids a page holds are as many as the files it has opened, however often it loads them.
// Main thread (like every extension).
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/app_handle.h"
#include "platform/ext/store_core.h"
#include "platform/ext/store_key.h"

namespace platform::ext {

struct StoreOptions {
  // Store files kept encrypted at rest; the page commands on them are the same as on any other.
  // Their first "load" answers once the key is there.
  std::set<std::string, std::less<>> encrypted_files;
  // Where their key comes from. Absent: the desktop keyring, with a key file as fallback.
  std::shared_ptr<StoreKeySource> key_source;
  // The fallback key file. Absent: "store.key" in the folder "<identifier>.keys" beside the
  // application's data directory, so the key does not travel with a copy of the data folder.
  std::optional<std::filesystem::path> key_file;
};

// `core` is shared with the host, which reads its own files through it. A core built without a
// directory gets the application's data directory when the extension is initialised.
std::unique_ptr<Extension> make_store_extension(std::shared_ptr<StoreCore> core,
                                                StoreOptions options = {});

}  // namespace platform::ext
