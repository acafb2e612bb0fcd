#pragma once
// The "ws-state" event: how the link task tells the settings page what state the link is in.
#include <memory>
#include <string_view>

#include "platform/app_handle.h"
#include "platform/tasks.h"

namespace ws {

// Emits "ws-state" with {"state": state} to the window `label`. Any thread (the link task's
// worker): the event is posted to the main thread and dropped there if `token` has been aborted
// by then. Delivery failures are not reported.
void emit_ws_state(platform::AppHandle& app, const std::shared_ptr<platform::AbortToken>& token,
                   std::string_view label, std::string_view state);

}  // namespace ws
