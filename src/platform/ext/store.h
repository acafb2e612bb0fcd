#pragma once
// The key-value store extension ("store"): pages load a store file by name and get a resource id
// for it; every id of the same file refers to the one shared in-memory store of `core`.
// Main thread (like every extension).
#include <memory>

#include "platform/app_handle.h"
#include "platform/ext/store_core.h"

namespace platform::ext {

// `core` is shared with the host, which reads its own files through it. A core built without a
// directory gets the application's data directory when the extension is initialised.
std::unique_ptr<Extension> make_store_extension(std::shared_ptr<StoreCore> core);

}  // namespace platform::ext
