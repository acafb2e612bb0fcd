#include "oauth/loopback_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

const std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 8192;

platform::Error socket_error(int err) { return platform::make_error("io", std::strerror(err)); }

// One accepted connection and the bytes of its request head so far.
struct Connection {
  SocketFd fd;
  Clock::time_point deadline;  // its head must have ended by then
  std::string head;
};

int millis_until(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Whether the bytes from `from` on hold the empty line that ends a head: CR LF CR LF, or the bare
// LF LF that lenient parsers take as well. `from` may point into the previous line end.
bool head_ended(std::string_view bytes, std::size_t from) {
  for (std::size_t i = bytes.find('\n', from); i != std::string_view::npos;
       i = bytes.find('\n', i + 1)) {
    const std::string_view rest = bytes.substr(i + 1);
    if (rest.starts_with('\n') || rest.starts_with("\r\n")) return true;
  }
  return false;
}

enum class ReadStep { kWaiting, kHead, kTooLarge, kGone };

// Reads what has arrived on `c` (the poll said readable, so this never blocks) up to the head
// limit. kGone: the peer closed or the read failed; the bytes so far stay in `c.head`.
ReadStep read_some(Connection& c, std::size_t head_limit) {
  std::array<char, kReadChunk> buffer;
  const std::size_t room = std::min(buffer.size(), head_limit - c.head.size());
  ssize_t n;
  do {
    n = ::recv(c.fd.get(), buffer.data(), room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStep::kWaiting;
  if (n <= 0) return ReadStep::kGone;
  const std::size_t from = c.head.size() < 2 ? 0 : c.head.size() - 2;
  c.head.append(buffer.data(), static_cast<std::size_t>(n));
  if (head_ended(c.head, from)) return ReadStep::kHead;
  return c.head.size() >= head_limit ? ReadStep::kTooLarge : ReadStep::kWaiting;
}

// Writes until every byte is out or a write fails. MSG_NOSIGNAL: a browser that has gone away
// must not raise SIGPIPE, which would end the whole process. MSG_DONTWAIT: one client must not
// stall the others; both answers fit many times over into a fresh connection's send buffer, so
// a write that would wait means a connection that cannot take them anyway.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Failures of accept that concern one pending connection only (Linux hands a new connection's
// network errors to accept): the listener goes on.
bool connection_error(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Takes the pending connections, at most `max` in one go so that a flood cannot keep the receiver
// from serving the ones it holds. At the bound a new connection pushes out the oldest one that has
// sent nothing (a spare connection of a browser, a scan), else the oldest. False when the listener
// failed for good.
bool accept_pending(int listener, std::vector<Connection>& connections,
                    const LoopbackOptions& options) {
  for (std::size_t taken = 0; taken < options.max_connections;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (connection_error(errno)) continue;
      return false;
    }
    ++taken;
    if (connections.size() >= options.max_connections) {
      auto idle = std::find_if(connections.begin(), connections.end(),
                               [](const Connection& c) { return c.head.empty(); });
      connections.erase(idle != connections.end() ? idle : connections.begin());
    }
    connections.push_back({SocketFd(fd), Clock::now() + options.read_bound, {}});
  }
  return true;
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
  auto body = [held, port, &app, options] {
    run_loopback_receiver(std::move(*held), port, app, options);
  };
  auto started = options.start_thread ? options.start_thread(std::move(body))
                                      : start_detached(std::move(body));
  if (!started) {
    held->reset();
    return platform::make_error("thread",
                                "cannot start the sign-in receiver: " + started.error().message);
  }
  return port;
}

void run_loopback_receiver(SocketFd listener, std::uint16_t port, platform::AppHandle& app,
                           const LoopbackOptions& options) {
  const auto end = Clock::now() + options.listen_bound;
  std::vector<Connection> connections;  // in the order they were accepted
  std::vector<pollfd> fds;
  while (Clock::now() < end) {
    // A connection whose head has not ended within its bound goes without an answer.
    const auto now = Clock::now();
    std::erase_if(connections, [&](const Connection& c) { return c.deadline <= now; });
    auto wake = end;
    fds.assign(1, pollfd{listener.get(), POLLIN, 0});
    for (const Connection& c : connections) {
      wake = std::min(wake, c.deadline);
      fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), millis_until(wake));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;

    // Backwards, so that erasing one leaves the places of those still to look at.
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (fds[i + 1].revents == 0) continue;
      Connection& c = connections[i];
      const ReadStep step = read_some(c, options.head_limit);
      if (step == ReadStep::kWaiting) continue;
      if (step == ReadStep::kHead) {
        const LoopbackTokens tokens = parse_loopback_request(c.head);
        if (tokens.complete()) {
          write_all(c.fd.get(), kSignedInAnswer);
          // The bridge belongs to the main thread: the event goes through its queue, posted
          // before the connection closes.
          app.post_to_main([&app, payload = tokens.to_json()] {
            app.emit_to("settings", "oauth-tokens", payload);
          });
          c.fd.reset();
          connections.clear();
          listener.reset();
          return;
        }
      }
      // Any other request, one too large, or one cut off by its peer: the 404, and nothing
      // changes. A connection that sent nothing before it went gets nothing.
      if (step != ReadStep::kGone || !c.head.empty()) write_all(c.fd.get(), kNotFoundAnswer);
      connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) break;
    if ((fds[0].revents & POLLIN) != 0 && !accept_pending(listener.get(), connections, options))
      break;
  }
  connections.clear();
  listener.reset();
  app.post_to_main([&app, port] {
    app.emit_to("settings", kLoopbackEndedEvent, platform::Json{{"port", port}});
  });
}

}  // namespace velmor::oauth
