#pragma once
// Sleep prevention for the length of a ride: a held child process
//   systemd-inhibit --what=idle:sleep --who=Velmor "--why=Ride in progress" sleep infinity
// started in a process group of its own. At most one is held.
//
// Threads: both commands run on the main thread and are the only users of the state's lock.
// Errors: none are reported. A failed start is dropped (the next prevent_sleep tries again).
// Lifecycle: a held child is never waited for, so its pid stays ours; allow_sleep kills its whole
// group with SIGKILL and a detached reaper collects it. A child still held when the run ends (the
// tray's quit, SIGTERM, SIGINT, SIGHUP, a restart) is killed with it: once the run is gone nothing
// would ever end it, and the machine would never sleep again.
#include <sys/types.h>

#include <mutex>
#include <optional>

namespace velmor {

struct CaffeinateState {
  std::mutex mutex;
  std::optional<pid_t> child;  // pid of the group leader, which is also the group id
};

// Starts the child unless one is held (even one that has ended by itself).
void prevent_sleep(CaffeinateState& state);

// Takes the held child out, kills its process group and returns without waiting.
void allow_sleep(CaffeinateState& state);

// Has the child held in `state` at the end of the run killed as allow_sleep kills it. `state`
// lives until the process ends. Call once, before the event loop runs.
void end_sleep_prevention_with_run(CaffeinateState& state);

}  // namespace velmor
