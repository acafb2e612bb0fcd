#pragma once
// The updater extension ("updater"). This build carries no updater: its granted commands answer
// "plugin:updater|<command> is not available in this build". Main thread.
#include <memory>

#include "platform/app_handle.h"

namespace platform::ext {

std::unique_ptr<Extension> make_updater_extension();

}  // namespace platform::ext
