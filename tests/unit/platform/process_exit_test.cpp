// The end of a run's children before an exec: every child is ended and reaped, whatever it does
// with SIGTERM, and one that its spawner waits for is left for the spawner to collect.
#include "platform/process_exit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A child that runs `setup`, says it is ready and then waits for signals; returns once it is ready.
pid_t start_child(const std::function<void()>& setup) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    setup();
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  return pid;
}

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(EndChildProcesses, EndsAndReapsEveryChildAndLeavesAWatchedOneToItsWatcher) {
  const pid_t plain = start_child([] {});
  const pid_t stubborn = start_child([] { ::signal(SIGTERM, SIG_IGN); });
  const pid_t exited = ::fork();
  if (exited == 0) ::_exit(3);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exited), &info, WEXITED | WNOWAIT), 0);  // a zombie
  // As the library that spawned it would: a thread of its own learns that it ended and collects
  // it a little later (from its own loop).
  const pid_t watched = start_child([] {});
  int watched_status = 0;
  pid_t watched_result = 0;
  std::thread watcher([&] {
    siginfo_t ended{};
    ::waitid(P_PID, static_cast<id_t>(watched), &ended, WEXITED | WNOWAIT);
    std::this_thread::sleep_for(50ms);
    watched_result = ::waitpid(watched, &watched_status, 0);
  });

  platform::end_child_processes(300ms);

  watcher.join();
  for (pid_t pid : {plain, stubborn, exited, watched}) {
    const bool gone = reaped(pid);
    EXPECT_TRUE(gone) << pid;
    if (!gone && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);  // none left behind
  }
  // The watcher collected its child itself, and saw how it ended.
  EXPECT_EQ(watched_result, watched);
  EXPECT_TRUE(WIFSIGNALED(watched_status) && WTERMSIG(watched_status) == SIGTERM) << watched_status;
}

}  // namespace
