#include "oauth/loopback_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "oauth/loopback_request.h"

namespace velmor::oauth {

const std::string_view kSignedInAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 350\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Velmor</title></head>"
    "<body style=\"font-family:system-ui;background:#1C1C1E;color:#E8E0CC;display:flex;"
    "align-items:center;justify-content:center;min-height:100vh;margin:0\">"
    "<div style=\"text-align:center\"><h2>Signed in</h2>"
    "<p>You can close this window and return to Velmor.</p></div></body></html>";

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadBuffer = 8192;

platform::Error socket_error(int err) { return platform::make_error("io", std::strerror(err)); }

// Waits until `fd` is readable (for a listener: a connection is pending) or `deadline` passes.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One connection within the bound, or none (time-out, or an accept that failed).
SocketFd accept_one(int listener, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (wait_readable(listener, deadline)) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return SocketFd(fd);
    // The pending connection went away between the poll and the accept: wait on.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
      continue;
    return {};
  }
  return {};
}

// The one read: whatever has arrived within the bound, at most the buffer; a failure is 0 bytes.
std::string read_once(int fd, std::chrono::milliseconds bound) {
  if (!wait_readable(fd, Clock::now() + bound)) return {};
  std::array<char, kReadBuffer> buffer;
  ssize_t n;
  do {
    n = ::recv(fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

// Writes until every byte is out or a write fails. MSG_NOSIGNAL: a browser that has gone away
// must not raise SIGPIPE, which would end the whole process.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

platform::Result<void> start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return platform::make_error("thread", e.what());
  }
}

}  // namespace

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void SocketFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

platform::Result<std::uint16_t> start_oauth_loopback(platform::AppHandle& app,
                                                     const LoopbackOptions& options) {
  // Non-blocking, so that an accept after a poll never hangs on a connection that went away.
  SocketFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return socket_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(0);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // 127.0.0.1 only, never another interface
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return socket_error(errno);
  if (::listen(listener.get(), SOMAXCONN) != 0) return socket_error(errno);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return socket_error(errno);
  const std::uint16_t port = ntohs(bound.sin_port);

  // std::function wants a copyable body: the listener travels in a shared holder, which closes it
  // when the body is dropped unrun.
  auto held = std::make_shared<SocketFd>(std::move(listener));
  auto body = [held, &app, options] { run_loopback_receiver(std::move(*held), app, options); };
  auto started = options.start_thread ? options.start_thread(std::move(body))
                                      : start_detached(std::move(body));
  if (!started) {
    held->reset();
    return platform::make_error("thread",
                                "cannot start the sign-in receiver: " + started.error().message);
  }
  return port;
}

void run_loopback_receiver(SocketFd listener, platform::AppHandle& app,
                           const LoopbackOptions& options) {
  SocketFd connection = accept_one(listener.get(), options.accept_bound);
  if (connection.get() < 0) return;  // the listener closes on return: no answer, no event
  const LoopbackTokens tokens =
      parse_loopback_request(read_once(connection.get(), options.read_bound));
  write_all(connection.get(), kSignedInAnswer);
  if (tokens.complete()) {
    // The bridge belongs to the main thread: the event goes through its queue, posted before the
    // connection closes.
    app.post_to_main(
        [&app, payload = tokens.to_json()] { app.emit_to("settings", "oauth-tokens", payload); });
  }
  connection.reset();
  listener.reset();
}

}  // namespace velmor::oauth
