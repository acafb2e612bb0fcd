/*
 * Gives extensions a default start-up step that does nothing and succeeds.
 */
#include "platform/app_handle.h"

namespace platform {
Result<void> Extension::init(AppHandle&) { return {}; }
}  // namespace platform
