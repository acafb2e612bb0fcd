#include "commands/sleep_prevention.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/keep_awake.h"
#include "platform/process_exit.h"

extern char** environ;

namespace velmor {

struct HelperWatch {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;  // allow_sleep took the child out: its end is ours, not news
};

namespace {

constexpr const char* kTag = "[prevent_sleep]";

void say_not_started(int error) {
  std::fprintf(stderr,
               "%s cannot start the sleep-prevention helper (%s): neither the screen nor suspend "
               "is held off\n",
               kTag, std::strerror(error));
}

// Spawns the helper in a new process group with a clean signal mask and default dispositions,
// inheriting our standard streams, environment and working directory, with the read end of a
// fresh pipe at kSleepHelperLifeline and no other descriptor of ours. nullopt when it cannot be
// started (said on standard error).
std::optional<HeldHelper> spawn_helper(const SleepHelperCommand& command) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    say_not_started(errno);
    return std::nullopt;
  }
  // Moved above the lifeline's number where it is not already: a dup2 onto itself would leave
  // it close-on-exec.
  int child_end = fds[0];
  if (child_end <= kSleepHelperLifeline) {
    child_end = ::fcntl(fds[0], F_DUPFD_CLOEXEC, kSleepHelperLifeline + 1);
    const int saved = errno;
    ::close(fds[0]);
    if (child_end < 0) {
      ::close(fds[1]);
      say_not_started(saved);
      return std::nullopt;
    }
  }

  std::vector<std::string> args = command.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t files;
  int rc = posix_spawnattr_init(&attr);
  if (rc == 0) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if ((rc = posix_spawnattr_setflags(&attr, flags)) == 0 &&
        (rc = posix_spawnattr_setpgroup(&attr, 0)) == 0 &&  // 0: a new group led by the child
        (rc = posix_spawnattr_setsigmask(&attr, &none)) == 0 &&
        (rc = posix_spawnattr_setsigdefault(&attr, &all)) == 0 &&
        (rc = posix_spawn_file_actions_init(&files)) == 0) {
      // The helper must hold none of our other descriptors (the phone link's socket, HTTP
      // connections, the pipe's other end), or their peers would not see them close when we do.
      if ((rc = posix_spawn_file_actions_adddup2(&files, child_end, kSleepHelperLifeline)) == 0 &&
          (rc = posix_spawn_file_actions_addclosefrom_np(&files, kSleepHelperLifeline + 1)) == 0) {
        pid_t pid = -1;
        // posix_spawnp reports a failed exec (program not found) as its result.
        rc = posix_spawnp(&pid, command.program.c_str(), &files, &attr, argv.data(), environ);
        if (rc == 0) {
          posix_spawn_file_actions_destroy(&files);
          posix_spawnattr_destroy(&attr);
          ::close(child_end);
          return HeldHelper{pid, fds[1], nullptr};
        }
      }
      posix_spawn_file_actions_destroy(&files);
    }
    posix_spawnattr_destroy(&attr);
  }
  ::close(child_end);
  ::close(fds[1]);
  say_not_started(rc);
  return std::nullopt;
}

std::string how_it_ended(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  const char* name = strsignal(info.si_status);
  return "ended by signal " + std::to_string(info.si_status) +
         (name ? std::string(" (") + name + ")" : "");
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the child to end without reaping it: until allow_sleep takes it out, the zombie
// keeps its pid (and group id) from being reused. An end while it is held is said once.
void watch(pid_t pid, std::shared_ptr<HelperWatch> w) {
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  if (rc < 0) return;  // reaped elsewhere (the end of a run collects every child)
  {
    std::unique_lock lock(w->mutex);
    if (!w->released) {
      std::fprintf(stderr,
                   "%s the sleep-prevention helper ended during the ride (%s): the screen may "
                   "blank and the machine may sleep\n",
                   kTag, how_it_ended(info).c_str());
      w->released_cv.wait(lock, [&] { return w->released; });
    }
  }
  reap(pid);
}

void reap_later(pid_t pid) {
  try {
    std::thread(reap, pid).detach();
  } catch (const std::system_error&) {
    reap(pid);  // no thread to be had: the SIGKILLed child ends promptly, wait for it here
  }
}

}  // namespace

SleepHelperCommand own_sleep_helper(const std::string& executable) {
  return {"/proc/self/exe", {executable.empty() ? "velmor" : executable, kSleepHelperArgument}};
}

void prevent_sleep(CaffeinateState& state) {
  std::lock_guard lock(state.mutex);
  if (state.child) return;
  state.child = spawn_helper(state.helper);  // a failed start stays idle
  if (!state.child) return;
  auto w = std::make_shared<HelperWatch>();
  try {
    std::thread(watch, state.child->pid, w).detach();
    state.child->watch = std::move(w);
  } catch (const std::system_error&) {
    // No watch: an end during the ride goes unsaid; allow_sleep reaps the child itself.
  }
}

void allow_sleep(CaffeinateState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.child) return;
  HeldHelper held = std::move(*state.child);
  state.child.reset();
  if (held.watch) {
    std::lock_guard wl(held.watch->mutex);
    held.watch->released = true;  // before the kill, so that its end is not taken for news
    held.watch->released_cv.notify_all();
  }
  ::kill(-held.pid, SIGKILL);  // the whole group; a group already gone is fine
  ::close(held.lifeline);
  if (!held.watch) reap_later(held.pid);
}

void end_sleep_prevention_with_run(CaffeinateState& state) {
  platform::at_process_exit([&state] { allow_sleep(state); });
}

bool is_sleep_helper(const std::vector<std::string>& args) {
  return args.size() == 2 && args[1] == kSleepHelperArgument;
}

void run_sleep_helper(std::string_view application) {
  struct stat st {};
  if (::fstat(kSleepHelperLifeline, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr,
                 "%s %s is the child that a ride starts: it needs its pipe at descriptor %d\n",
                 kTag, kSleepHelperArgument, kSleepHelperLifeline);
    ::_exit(2);
  }
  platform::keep_awake_until_hangup(kSleepHelperLifeline, {.tag = kTag,
                                                           .application = std::string(application),
                                                           .who = "Velmor",
                                                           .why = "Ride in progress"});
}

}  // namespace velmor
