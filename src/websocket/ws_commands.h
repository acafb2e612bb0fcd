#pragma once
// The commands that start and stop the phone link. Both run on the main thread (the command
// dispatcher calls them one at a time), answer nothing and never wait for the network.
#include <cstdint>
#include <string>

#include "platform/app_handle.h"
#include "websocket/ws_state.h"

namespace ws {

// Aborts and releases the held link task, if any ("[connect_ws] aborting prior handle" is written
// even when that task has already ended), then starts a new link task for ip:port that sends
// `code` and keeps its handle. The values are not checked: a bad address shows only as the task's
// "ws-state" "closed". Writes "[connect_ws] invoked ip=<ip> port=<port>" first; the code is never
// written anywhere but into the authentication message.
void connect_ws(platform::AppHandle& app, WsState& state, std::string ip, std::uint16_t port,
                std::string code);

// Aborts and releases the held link task, if any; the slot is left empty. Writes nothing. Once it
// has returned, no event of the aborted task reaches a page.
void disconnect_ws(WsState& state);

}  // namespace ws
