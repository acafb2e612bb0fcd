#pragma once
// The keys of the encrypted store files in the desktop keyring (the Secret Service, through
// libsecret's asynchronous calls on the main context), with a private key file for the runs that
// cannot reach it.
//
// A run holds every key it can reach: those of the keyring's items for the application (each kept
// under an attribute that names it, so one key never replaces another) and the key file's. A
// keyring that is locked, or whose unlock prompt was dismissed, is not "no keyring": its keys are
// out of reach for this run only, so nothing is minted up front and a file they sealed stays as it
// is. A key file made while the keyring could not be reached moves into the keyring at the first
// run that can reach it, and the file goes once the keyring holds the key. A run offers at most one
// unlock prompt, and waits for the rider's answer as long as it is up.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/ext/store_file.h"
#include "platform/ext/store_key.h"

namespace platform {

struct KeyringKeyOptions {
  // The application's reverse-domain identifier: the keyring items' "application" attribute.
  std::string identifier;
  // The items' label, as keyring managers show it.
  std::string label;
  // The fallback key file (see load_or_create_key_file).
  std::filesystem::path key_file;
  StoreDiagnostics diagnostics;
};

// Main thread: fetch() starts the keyring look-up and returns; `done` runs from the main loop.
// A run that cannot use the keyring writes one diagnostic line that names why (not found, locked
// with its prompt dismissed or not offered, refused) and where the key is kept; moving a key file
// into the keyring writes one line too. A key file that cannot be read fails the fetch (a later
// fetch tries again, without a second prompt).
std::unique_ptr<StoreKeySource> make_keyring_key_source(KeyringKeyOptions options);

}  // namespace platform
