/*
 * Keeps at most one link task in the shared slot: connecting aborts the held task before storing a
 * new one, and disconnecting just empties the slot, both under the state's mutex.
 */
#include "websocket/ws_commands.h"

#include <utility>

#include "platform/log_value.h"
#include "websocket/ws_link_task.h"

namespace ws {
namespace {
constexpr std::string_view kAbortLine = "[connect_ws] aborting prior handle\n";
}  // namespace

void connect_ws(platform::AppHandle& app, WsState& state, std::string ip, std::uint16_t port,
                std::string code) {
  // Must come before the spawn below, which moves `ip` away.
  write_diag(state.options.diag, "[connect_ws] invoked ip=" + platform::log_value(ip) +
                                     " port=" + std::to_string(port) + "\n");
  std::lock_guard lock(state.mutex);
  // The exchange empties the slot before the abort, so an aborted handle is never left in it.
  if (auto prior = std::exchange(state.slot, std::nullopt)) {
    write_diag(state.options.diag, kAbortLine);
    prior->abort();
  }
  state.slot = spawn_ws_link_task(app, std::move(ip), port, std::move(code), state.options);
}

void disconnect_ws(WsState& state) {
  std::lock_guard lock(state.mutex);
  if (auto prior = std::exchange(state.slot, std::nullopt)) prior->abort();
}

}  // namespace ws
