// The loopback receiver over real sockets on 127.0.0.1: the answer's bytes, the event through the
// main-thread queue, one connection per port, the bounds, and the command as the dispatcher runs
// it.
#include "oauth/loopback_receiver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fake_app.h"
#include "lib/dispatcher.h"

namespace {

using namespace std::chrono_literals;
using platform::Json;
using velmor::oauth::LoopbackOptions;
using velmor::oauth::start_oauth_loopback;

const std::string kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Velmor</title></head><body "
    "style=\"font-family:system-ui;background:#1C1C1E;color:#E8E0CC;display:flex;align-items:"
    "center;justify-content:center;min-height:100vh;margin:0\"><div style=\"text-align:center\">"
    "<h2>Signed in</h2><p>You can close this window and return to Velmor.</p></div></body></html>";
const std::string kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 350\r\n"
    "Connection: close\r\n\r\n";

// A connected client socket, or -1 with errno set (ECONNREFUSED once the port is closed).
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Everything the receiver sends until it closes (bounded, so a hang fails instead of blocking).
std::string read_to_end(int fd, std::chrono::milliseconds bound = 10s) {
  std::string out;
  char buf[1024];
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "the receiver did not close the connection";
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sends `request` as one write and returns the whole answer.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd < 0) return {};
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return read_to_end(fd);
}

// True once a connection to `port` is refused (the receiver has closed its listener).
bool refused(std::uint16_t port, std::chrono::milliseconds within = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  do {
    int fd = connect_to(port);
    if (fd < 0 && errno == ECONNREFUSED) return true;
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Whether a socket listens on 127.0.0.1:`port`, read from /proc/net/tcp so that looking does not
// hand the receiver its one connection.
bool listening(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(LoopbackReceiver, AnswersTheFixedPageThenEmitsThenCloses) {
  EXPECT_EQ(kHead.size(), 99u);
  EXPECT_EQ(kPage.size(), 350u);
  EXPECT_EQ(velmor::oauth::kSignedInAnswer, kHead + kPage);

  fakes::FakeApp app;
  auto port = start_oauth_loopback(app);
  ASSERT_TRUE(port) << port.error().message;
  EXPECT_NE(*port, 0);
  const std::string answer =
      exchange(*port,
               "GET /callback?accessToken=a.b.c&refreshToken=r%3D%3D&email=e%40x HTTP/1.1"
               "\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(answer, kHead + kPage);
  // The connection closed after the event was queued: one drain, without waiting, finds it.
  app.drain();
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].label, "settings");
  EXPECT_EQ(app.events()[0].event, "oauth-tokens");
  EXPECT_EQ(app.events()[0].payload.dump(),
            R"({"accessToken":"a.b.c","email":"e@x","refreshToken":"r=="})");
  EXPECT_TRUE(refused(*port));
}

TEST(LoopbackReceiver, AnswersTheSamePageAndEmitsNothingWithoutBothTokens) {
  for (const char* request : {"GET /callback HTTP/1.1\r\n\r\n",
                              "GET /callback?accessToken=a&error=waitlist HTTP/1.1\r\n\r\n",
                              "GET /?refreshToken=r&accessToken= HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request);
    fakes::FakeApp app;
    auto port = start_oauth_loopback(app);
    ASSERT_TRUE(port);
    EXPECT_EQ(exchange(*port, request), kHead + kPage);
    EXPECT_TRUE(refused(*port));
    app.drain();
    EXPECT_TRUE(app.events().empty());
  }
}

TEST(LoopbackReceiver, EachCallHasItsOwnPortAndServesOnlyItsFirstConnection) {
  fakes::FakeApp app;
  auto first = start_oauth_loopback(app);
  auto second = start_oauth_loopback(app);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The later receiver answers first; the earlier one still waits for its own connection.
  exchange(*second, "GET /?accessToken=a2&refreshToken=r2 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(refused(*second));
  EXPECT_TRUE(listening(*first));
  exchange(*first, "GET /?accessToken=a1&refreshToken=r1 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(refused(*first));
  app.drain();
  auto sets = app.payloads("settings", "oauth-tokens");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]["accessToken"], "a2");
  EXPECT_EQ(sets[1]["accessToken"], "a1");
}

TEST(LoopbackReceiver, AClientThatSendsNothingIsAnsweredAndDroppedAfterTheReadBound) {
  fakes::FakeApp app;
  LoopbackOptions options;
  options.read_bound = 100ms;
  auto port = start_oauth_loopback(app, options);
  ASSERT_TRUE(port);
  int fd = connect_to(*port);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(fd), kHead + kPage);  // an empty request, answered all the same
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_TRUE(refused(*port));
  app.drain();
  EXPECT_TRUE(app.events().empty());
}

TEST(LoopbackReceiver, NoConnectionWithinTheAcceptBoundClosesTheListener) {
  fakes::FakeApp app;
  LoopbackOptions options;
  options.accept_bound = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto port = start_oauth_loopback(app, options);
  ASSERT_TRUE(port);
  EXPECT_TRUE(listening(*port));
  while (listening(*port) && std::chrono::steady_clock::now() - start < 5s)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(listening(*port));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(LoopbackReceiver, AThreadThatCannotStartClosesTheListenerAndFails) {
  fakes::FakeApp app;
  LoopbackOptions options;
  options.start_thread = [](std::function<void()>) -> platform::Result<void> {
    return platform::make_error("thread", "Resource temporarily unavailable");
  };
  const std::size_t before = open_descriptors();
  auto port = start_oauth_loopback(app, options);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message,
            "cannot start the sign-in receiver: Resource temporarily unavailable");
  EXPECT_EQ(open_descriptors(), before);
}

TEST(LoopbackReceiver, TheDispatcherAnswersThePortAsAJsonNumber) {
  fakes::FakeApp app;
  platform::InvokeRequest req;
  req.command = "start_oauth_loopback";
  Json resolved, rejected;
  req.resolve = [&](Json v) { resolved = std::move(v); };
  req.reject = [&](Json v) { rejected = std::move(v); };
  ASSERT_TRUE(velmor::invoke_handler(app, req));
  ASSERT_TRUE(resolved.is_number_unsigned()) << rejected;
  const auto port = resolved.get<std::uint16_t>();
  EXPECT_EQ(exchange(port, "GET /?accessToken=a&refreshToken=r HTTP/1.1\r\n\r\n"), kHead + kPage);
  EXPECT_TRUE(refused(port));
  app.drain();
  EXPECT_EQ(app.payloads("settings", "oauth-tokens").size(), 1u);
}

// The one real-time check of the read bound: the command as the page starts it drops a client
// that sends nothing after 30 seconds (with the answer, as for any empty request).
TEST(LoopbackReceiver, TheReadBoundIsThirtySeconds) {
  fakes::FakeApp app;
  auto port = start_oauth_loopback(app);
  ASSERT_TRUE(port);
  int fd = connect_to(*port);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(fd, 60s), kHead + kPage);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 29900ms);
  EXPECT_LT(waited, 45s);
  EXPECT_TRUE(refused(*port));
}

}  // namespace
