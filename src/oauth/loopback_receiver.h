#pragma once
// The loopback sign-in receiver. `start_oauth_loopback` binds a listener on 127.0.0.1 at a port
// the system picks and starts a detached thread that listens until one request carries the tokens.
// It serves its connections side by side: each is read until its request head ends, and a head
// whose first line's query holds both tokens gets the fixed "Signed in" page, and "oauth-tokens"
// goes to the "settings" window; then the receiver closes every socket and ends. Any other request
// (a favicon, a port scan, the browser's own probes) gets the short fixed 404 and changes nothing;
// a connection that sends no whole head within its bound is closed without an answer.
//
// Bounds: the receiver listens at most `listen_bound`; each connection has `read_bound` from its
// accept and `head_limit` bytes for its head; at most `max_connections` are open at once (a new one
// pushes out the oldest that has sent nothing, else the oldest). When the receiver ends without the
// tokens it sends "oauth-loopback-ended" with {"port": its port} to the "settings" window, so the
// page stops waiting for it. Nothing of a request is ever logged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/app_handle.h"
#include "platform/result.h"

namespace velmor::oauth {

// The answer to the request that carried the tokens: a 99-byte head and the 350-byte page.
extern const std::string_view kSignedInAnswer;
// The answer to every other request: a head alone, no page.
extern const std::string_view kNotFoundAnswer;

// The event that tells the page a receiver ended without the tokens; payload {"port": N}.
inline constexpr std::string_view kLoopbackEndedEvent = "oauth-loopback-ended";

struct LoopbackOptions {
  std::chrono::milliseconds listen_bound = std::chrono::minutes(10);
  std::chrono::milliseconds read_bound = std::chrono::seconds(30);
  // Tokens can be long (a JWT and a refresh token in the request line): well past one read.
  std::size_t head_limit = 64 * 1024;
  // A browser opens a handful per host, its spare connections included.
  std::size_t max_connections = 16;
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

// The receiver's body, on its own thread: owns `listener` (listening, non-blocking, bound to
// `port`) and closes it, with every connection, before it returns. Its events reach the page
// through app.post_to_main().
void run_loopback_receiver(SocketFd listener, std::uint16_t port, platform::AppHandle& app,
                           const LoopbackOptions& options);

}  // namespace velmor::oauth
