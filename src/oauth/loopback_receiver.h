#pragma once
// The one-shot loopback sign-in receiver. `start_oauth_loopback` binds a listener on 127.0.0.1 at a
// port the system picks and starts a detached thread that serves exactly one connection: it reads
// once, answers the fixed "Signed in" page, emits "oauth-tokens" to the "settings" window when the
// request's query carried both tokens, then closes the connection and the listener.
//
// Bounds: the accept waits at most `accept_bound`, the read at most `read_bound`; past either the
// listener closes (a read past its bound counts as an empty request, which is still answered).
// Nothing of the request is ever logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/app_handle.h"
#include "platform/result.h"

namespace velmor::oauth {

// The whole answer, the same for every request: a 99-byte head and the 350-byte page.
extern const std::string_view kSignedInAnswer;

struct LoopbackOptions {
  std::chrono::milliseconds accept_bound = std::chrono::minutes(10);
  std::chrono::milliseconds read_bound = std::chrono::seconds(30);
  // Runs `body` on a new detached thread; an error when none can be started. Empty: a detached
  // std::thread. Tests inject a failing one.
  std::function<platform::Result<void>(std::function<void()> body)> start_thread;
};

// A socket descriptor, closed when the owner goes.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Main thread (a command body): binds, reads the port, starts the receiver's thread and answers the
// port at once. Fails with the socket layer's text when the bind or the address read fails (nothing
// stays open), or when no thread can be started (the listener is closed). `app` must outlive the
// receiver, as the application does.
[[nodiscard]] platform::Result<std::uint16_t> start_oauth_loopback(
    platform::AppHandle& app, const LoopbackOptions& options = {});

// The receiver's body, on its own thread: owns `listener` (listening, non-blocking) and closes it
// before it returns. The event reaches the page through app.post_to_main().
void run_loopback_receiver(SocketFd listener, platform::AppHandle& app,
                           const LoopbackOptions& options);

}  // namespace velmor::oauth
