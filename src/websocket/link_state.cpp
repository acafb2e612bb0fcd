/*
 * Wraps a link state in a small JSON object and posts it as an event to one window, passing the
 * abort token along.
 */
#include "websocket/link_state.h"

#include <string>

namespace ws {

void emit_ws_state(platform::AppHandle& app, const std::shared_ptr<platform::AbortToken>& token,
                   std::string_view label, std::string_view state) {
  platform::Json payload = platform::Json::object();
  payload["state"] = std::string(state);
  platform::post_event(app, token, std::string(label), "ws-state", std::move(payload));
}

}  // namespace ws
