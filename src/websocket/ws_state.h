#pragma once
// The managed state of the phone link: one slot with the handle of the link task that connect_ws
// started last (running, or ended by itself), or nothing.
//
// Threads: only connect_ws and disconnect_ws, on the main thread, take the mutex, each for the
// whole of its body; the link task never touches this state.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/tasks.h"
#include "websocket/ws_diag.h"

namespace ws {

// How link tasks are run. Set where the state is made, before the first connect_ws (tests shorten
// the window and capture the diagnostic lines); read without the lock afterwards.
struct WsOptions {
  // The label of the window the link reports to: its "ws-state" and "ws-message" events go there.
  std::string report_to;
  // Length of one wait for an incoming frame; one silent window sends a ping, two in a row end
  // the link.
  std::chrono::milliseconds silent_window{std::chrono::seconds(5)};
  DiagWriter diag;  // empty: standard error
};

struct WsState {
  std::mutex mutex;
  std::optional<platform::TaskHandle> slot;
  WsOptions options;
};

}  // namespace ws
