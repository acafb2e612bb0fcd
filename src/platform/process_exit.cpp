#include "platform/process_exit.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/log_value.h"

namespace platform {

namespace {
std::mutex& exit_hooks_mu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::function<void()>>& exit_hooks() {
  static auto* hooks = new std::vector<std::function<void()>>;
  return *hooks;
}

// The parent of `pid`, from /proc/<pid>/stat; nullopt when the process is gone.
std::optional<pid_t> parent_of(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name in parentheses may hold anything: the fields start after the last ')'.
  const char* fields = std::strrchr(buf, ')');
  char state = 0;
  int ppid = 0;
  if (!fields || std::sscanf(fields + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (parent_of(static_cast<pid_t>(pid)) == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

// Through syscall(): this C library's header declares the wrappers without C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void signal_pidfd(int fd, int sig) { ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

}  // namespace

void at_process_exit(std::function<void()> hook) {
  std::lock_guard lock(exit_hooks_mu());
  exit_hooks().push_back(std::move(hook));
}

void run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(exit_hooks_mu());
    hooks.swap(exit_hooks());
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
}

[[noreturn]] void exit_process(int code) {
  run_exit_hooks();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void end_child_processes(std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  // An exited child that no other thread has collected within this is reaped here.
  constexpr auto kLeaveToSpawner = std::chrono::milliseconds(200);
  struct Child {
    int fd;  // a pidfd: it keeps naming this process even once its pid could be reused
    std::optional<Clock::time_point> exited;
    bool done = false;
  };
  const pid_t self = ::getpid();
  std::vector<Child> children;
  for (pid_t pid : child_pids()) {
    const int fd = open_pidfd(pid);
    if (fd < 0) continue;
    // Still ours now that the pidfd holds it: the pid was not reaped and reused in between.
    if (parent_of(pid) != self) {
      ::close(fd);
      continue;
    }
    signal_pidfd(fd, SIGTERM);  // an exited child ignores it
    children.push_back(Child{fd, std::nullopt});
  }

  const auto start = Clock::now();
  bool killed = false;
  for (;;) {
    const auto now = Clock::now();
    bool all_done = true;
    for (Child& c : children) {
      if (c.done) continue;
      siginfo_t info{};
      // WNOWAIT: the library that spawned the child may be waiting for it; let it collect.
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(c.fd), &info,
                   WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) {
          all_done = false;
          continue;
        }
        c.done = true;  // ECHILD: reaped by another thread
        continue;
      }
      if (info.si_pid == 0) {  // still running
        all_done = false;
        continue;
      }
      if (!c.exited) c.exited = now;
      if (now - *c.exited >= kLeaveToSpawner) {
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(c.fd), &info, WEXITED | WNOHANG);
        c.done = true;
        continue;
      }
      all_done = false;
    }
    if (all_done || now - start >= 2 * grace) break;
    if (!killed && now - start >= grace) {
      killed = true;
      for (Child& c : children)
        if (!c.done && !c.exited) signal_pidfd(c.fd, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (Child& c : children) ::close(c.fd);
}

void fatal_startup_error(const std::string& what, const std::string& detail) {
  // One line: the detail (an error text that may quote a file or a value) has its line breaks
  // turned into spaces, is bounded and has its other controls escaped.
  std::string flat = detail;
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  std::string line = what;
  if (!detail.empty()) line += ": " + log_value(flat);
  std::fprintf(stderr, "%s\n", line.c_str());
  exit_process(101);
}

}  // namespace platform
