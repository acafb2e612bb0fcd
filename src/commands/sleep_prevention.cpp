#include "commands/sleep_prevention.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/process_exit.h"

extern char** environ;

namespace velmor {

namespace {

// Spawns the inhibitor in a new process group with a clean signal mask and default dispositions,
// inheriting our standard streams, environment and working directory. The program is found on
// PATH. nullopt when it cannot be started.
std::optional<pid_t> spawn_inhibitor() {
  char prog[] = "systemd-inhibit";
  char what[] = "--what=idle:sleep";
  char who[] = "--who=Velmor";
  char why[] = "--why=Ride in progress";
  char sleep_prog[] = "sleep";
  char forever[] = "infinity";
  char* argv[] = {prog, what, who, why, sleep_prog, forever, nullptr};

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return std::nullopt;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  bool ok = posix_spawnattr_setflags(&attr, flags) == 0 &&
            posix_spawnattr_setpgroup(&attr, 0) == 0 &&  // 0: a new group led by the child
            posix_spawnattr_setsigmask(&attr, &none) == 0 &&
            posix_spawnattr_setsigdefault(&attr, &all) == 0;
  // The child outlives us: it must hold none of our descriptors (the phone link's socket, HTTP
  // connections), or their peers would never see them close.
  posix_spawn_file_actions_t files;
  ok = ok && posix_spawn_file_actions_init(&files) == 0;
  if (ok && posix_spawn_file_actions_addclosefrom_np(&files, 3) != 0) {
    posix_spawn_file_actions_destroy(&files);
    ok = false;
  }
  pid_t pid = -1;
  // posix_spawnp reports a failed exec (program not found) as its result.
  if (ok) {
    ok = posix_spawnp(&pid, prog, &files, &attr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&files);
  }
  posix_spawnattr_destroy(&attr);
  if (!ok) return std::nullopt;
  return pid;
}

void reap_later(pid_t pid) {
  // Only after the kill: until then the zombie keeps the pid (and group id) from being reused.
  auto reap = [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    reap();  // no thread to be had: the SIGKILLed child ends promptly, wait for it here
  }
}

}  // namespace

void prevent_sleep(CaffeinateState& state) {
  std::lock_guard lock(state.mutex);
  if (state.child) return;
  state.child = spawn_inhibitor();  // a failed start stays idle, silently
}

void allow_sleep(CaffeinateState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.child) return;
  pid_t pid = *state.child;
  state.child.reset();
  ::kill(-pid, SIGKILL);  // the whole group; a group already gone is fine
  reap_later(pid);
}

void end_sleep_prevention_with_run(CaffeinateState& state) {
  platform::at_process_exit([&state] { allow_sleep(state); });
}

}  // namespace velmor
