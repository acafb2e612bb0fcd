#pragma once
// Sleep prevention for the length of a ride: a held child process, our own executable started as
// the sleep-prevention helper (run_sleep_helper), in a process group of its own. The helper
// keeps the display on and the machine awake (the X screen saver suspended, the session's idle
// inhibit, logind's lock against idle and sleep: platform/keep_awake.h) until it is killed or we
// are gone, and each of those goes back with it. At most one is held.
//
// Threads: both commands run on the main thread and are the only users of the state's lock; a
// watch thread per held child sees it end.
// Diagnostics, one line each with the tag "[prevent_sleep]": a helper that cannot be started; a
// helper that ends while it is held (once per child); and, from the helper, each part that it
// could not hold. The next prevent_sleep after a failed start tries again.
// Lifecycle: a held child is never reaped while held, so its pid stays ours; allow_sleep kills
// its whole group with SIGKILL, without waiting, and the watch thread collects it. The helper
// holds the read end of a pipe whose other end only we hold (close-on-exec): however this
// process ends (the tray's quit, a signal, a crash, a restart's exec), the helper sees the pipe
// hang up and ends, so nothing it holds outlives the run.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// The one argument that makes our executable the sleep-prevention helper.
inline constexpr const char* kSleepHelperArgument = "--sleep-prevention";

// The program that prevent_sleep starts: run() names our own executable with
// kSleepHelperArgument; tests name a stand-in. The helper finds its end of the pipe at
// descriptor kSleepHelperLifeline.
struct SleepHelperCommand {
  std::string program;            // a path (a name without '/' is looked up on PATH)
  std::vector<std::string> argv;  // argv[0] included
};
inline constexpr int kSleepHelperLifeline = 3;

struct HelperWatch;  // what the held child's watch thread shares with allow_sleep

struct HeldHelper {
  pid_t pid;                           // the group leader, whose pid is the group id
  int lifeline;                        // our end of the pipe (close-on-exec)
  std::shared_ptr<HelperWatch> watch;  // null when no watch thread could be started
};

struct CaffeinateState {
  explicit CaffeinateState(SleepHelperCommand helper) : helper(std::move(helper)) {}
  const SleepHelperCommand helper;
  std::mutex mutex;
  std::optional<HeldHelper> child;
};

// Our own executable as the helper (/proc/self/exe: the running image, even after an update has
// been renamed over its file); `executable` is what ps shows as its name.
SleepHelperCommand own_sleep_helper(const std::string& executable);

// Starts the child unless one is held (even one that has ended by itself).
void prevent_sleep(CaffeinateState& state);

// Takes the held child out, kills its process group and returns without waiting.
void allow_sleep(CaffeinateState& state);

// Has the child held in `state` at the end of the run killed as allow_sleep kills it. `state`
// lives until the process ends. Call once, before the event loop runs.
void end_sleep_prevention_with_run(CaffeinateState& state);

// Whether these process arguments (the program first) ask for the helper.
bool is_sleep_helper(const std::vector<std::string>& args);

// The helper's whole life: holds everything it can until its pipe hangs up, then ends the
// process; `application` is the application id shown with the session manager's inhibit. Started
// by prevent_sleep only: without the pipe at kSleepHelperLifeline it says so and ends with code 2.
[[noreturn]] void run_sleep_helper(std::string_view application);

}  // namespace velmor
