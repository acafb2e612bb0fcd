#include "websocket/ws_diag.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace ws {
namespace {

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void write_stderr_line(std::string_view line) {
  std::lock_guard lock(stderr_mutex());
  // A write to a pipe whose reader has gone raises SIGPIPE, which would end the process: block it
  // for this thread around the write and take back a SIGPIPE that the write itself raised.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool broken_pipe = false;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      break;  // EBADF (no standard error), EPIPE, ...: the line is dropped
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }

  if (broken_pipe && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

void write_diag(const DiagWriter& writer, std::string_view line) {
  if (writer) {
    writer(line);
  } else {
    write_stderr_line(line);
  }
}

}  // namespace ws
