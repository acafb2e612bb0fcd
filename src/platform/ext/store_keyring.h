#pragma once
// The key of the encrypted store files in the desktop keyring (the Secret Service, through
// libsecret's asynchronous calls on the main context), with a private key file as the fallback
// when no keyring answers or when it will not keep the key.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/ext/store_file.h"
#include "platform/ext/store_key.h"

namespace platform {

struct KeyringKeyOptions {
  // The application's reverse-domain identifier: the keyring item's "application" attribute.
  std::string identifier;
  // The item's label, as keyring managers show it.
  std::string label;
  // The fallback key file (see load_or_create_key_file).
  std::filesystem::path key_file;
  StoreDiagnostics diagnostics;
};

// Main thread: fetch() starts the keyring look-up and returns; `done` runs from the main loop.
// A key file left by a run without a keyring is used in preference to making a new key.
// Falling back writes one diagnostic line that says why.
std::unique_ptr<StoreKeySource> make_keyring_key_source(KeyringKeyOptions options);

}  // namespace platform
