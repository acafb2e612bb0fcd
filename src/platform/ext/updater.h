#pragma once
// The updater extension ("updater"). This build carries no updater: its granted commands answer
// "plugin:updater|<command> is not available in this build". Main thread.
#include <memory>
#include <string>

#include "platform/app_handle.h"

namespace platform::ext {

struct UpdaterOptions {
  std::string endpoint;    // address of the update manifest
  std::string public_key;  // the release-signing public key (base64 text of a minisign key file)
};

std::unique_ptr<Extension> make_updater_extension(UpdaterOptions options = {});

}  // namespace platform::ext
