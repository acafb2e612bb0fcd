#pragma once
// The phone link task: connects to ws://<ip>:<port>, sends the authentication message, relays
// the phone's JSON text frames as "ws-message" to the window its options name, keeps the link alive
// with pings and reports "connecting", "open" and "closed" to that window as "ws-state".
//
// The task never retries and never builds a Close frame of its own; the client sends one when it
// fails the link (a message too big, a text that is not UTF-8, a malformed frame), and the link
// then ends at once, with the reason in the trace. It runs on the runtime's workers (one strand);
// abort through the returned handle drops it at its next wait, closing the connection, and it
// sends nothing more. Beast lives only in the .cpp.
#include <cstdint>
#include <string>

#include "platform/app_handle.h"
#include "platform/tasks.h"
#include "websocket/ws_state.h"

namespace ws {

// Spawns one link task on app.tasks() and returns at once; the task may start on a worker before
// this returns. `app` must outlive the task.
platform::TaskHandle spawn_ws_link_task(platform::AppHandle& app, std::string ip,
                                        std::uint16_t port, std::string code,
                                        const WsOptions& options);

}  // namespace ws
