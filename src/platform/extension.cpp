#include "platform/app_handle.h"

namespace platform {
Result<void> Extension::init(AppHandle&, const Json&) { return {}; }
}  // namespace platform
