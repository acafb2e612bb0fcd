// The loopback receiver over real sockets on 127.0.0.1: the answers' bytes, the event through the
// main-thread queue, stray connections served beside the callback, requests that come slowly or
// in pieces, the bounds, and the command as the dispatcher runs it.
#include "oauth/loopback_receiver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "fakes/fake_app.h"

namespace {

using namespace std::chrono_literals;
using platform::Json;
using velmor::oauth::kLoopbackEndedEvent;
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
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kCallback =
    "GET /?accessToken=a.b.c&refreshToken=r%3D%3D&email=e%40x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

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

void send_text(int fd, std::string_view text) {
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Sends `request` as one write and returns the whole answer.
std::string answer_to(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd < 0) return {};
  send_text(fd, request);
  return read_to_end(fd);
}

// Whether the receiver has closed `fd` (the client sees the end, with no byte before it) within
// `within`. Leaves `fd` open.
bool closed_by_receiver(int fd, std::chrono::milliseconds within = 0ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The events of one kind the receiver sent, once its queue has been run.
std::vector<Json> sent(fakes::FakeApp& app, std::string_view event) {
  app.drain();
  return app.payloads("settings", event);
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

// The sockets this process holds ("socket:[inode]" each): what a receiver that failed to start
// must not leave behind. Files other threads open and close meanwhile do not count.
std::set<std::string> open_sockets() {
  std::set<std::string> out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      char target[128];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string_view(target, n).starts_with("socket:")) out.emplace(target, n);
    }
    ::closedir(d);
  }
  return out;
}

TEST(LoopbackReceiver, AnswersTheFixedPageThenEmitsThenCloses) {
  EXPECT_EQ(kHead.size(), 99u);
  EXPECT_EQ(kPage.size(), 350u);
  EXPECT_EQ(velmor::oauth::kSignedInAnswer, kHead + kPage);

  fakes::FakeApp app;
  auto port = start_oauth_loopback(app);
  ASSERT_TRUE(port) << port.error().message;
  EXPECT_NE(*port, 0);
  EXPECT_EQ(answer_to(*port, kCallback), kHead + kPage);
  // The connection closed after the event was queued: one drain, without waiting, finds it.
  app.drain();
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].label, "settings");
  EXPECT_EQ(app.events()[0].event, "oauth-tokens");
  EXPECT_EQ(app.events()[0].payload.dump(),
            R"({"accessToken":"a.b.c","email":"e@x","refreshToken":"r=="})");
  EXPECT_TRUE(refused(*port));
}

// Both answers as a browser reads them, checked against what the browser is promised rather than
// against a copy: the status line, the header lines in their order, a length that is the body's.
TEST(LoopbackReceiver, EachAnswerIsAWellFormedFixedResponse) {
  fakes::FakeApp app;
  auto port = start_oauth_loopback(app);
  ASSERT_TRUE(port);
  const std::string stray = answer_to(*port, "GET /favicon.ico HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string answer = answer_to(*port, kCallback);
  struct Expected {
    const std::string* answer;
    std::vector<std::string> head;
    std::size_t body;
  } expected[] = {
      {&answer,
       {"HTTP/1.1 200 OK", "Content-Type: text/html; charset=utf-8", "Content-Length: 350",
        "Connection: close"},
       350},
      {&stray, {"HTTP/1.1 404 Not Found", "Content-Length: 0", "Connection: close"}, 0},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.head[0]);
    const std::size_t end = e.answer->find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < end + 2;) {
      const std::size_t eol = e.answer->find("\r\n", at);
      lines.push_back(e.answer->substr(at, eol - at));
      at = eol + 2;
    }
    EXPECT_EQ(lines, e.head);
    const std::string body = e.answer->substr(end + 4);
    EXPECT_EQ(body.size(), e.body);
    const auto length = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("Content-Length: ");
    });
    ASSERT_NE(length, lines.end());
    EXPECT_EQ(*length, "Content-Length: " + std::to_string(body.size()));
  }
  EXPECT_EQ(answer.size(), 449u);
  EXPECT_EQ(answer.find("\r\n\r\n") + 4, 99u);
  const std::string page = answer.substr(99);
  EXPECT_EQ(page.find_first_of("\r\n"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"));
  EXPECT_TRUE(page.ends_with("</div></body></html>"));
  for (const char* text : {"<title>Velmor</title>", "<h2>Signed in</h2>",
                           "<p>You can close this window and return to Velmor.</p>"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
  EXPECT_EQ(page, kPage);
}

// Whatever comes before the callback (a favicon, the browser's probes, a scan that connects and
// goes, a request without both tokens) gets the short 404, or nothing when it sent nothing, and
// the receiver goes on listening: the callback after them all hands the tokens over.
TEST(LoopbackReceiver, StrayRequestsGetTheNotFoundAnswerAndChangeNothing) {
  fakes::FakeApp app;
  auto port = start_oauth_loopback(app);
  ASSERT_TRUE(port);
  for (const char* request : {
           "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
           "GET /callback?accessToken=a&error=waitlist HTTP/1.1\r\n\r\n",
           "GET /?refreshToken=r&accessToken= HTTP/1.1\r\n\r\n",
           "POST /?accessToken=a HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
           "GET / HTTP/1.1\n\n",  // bare line feeds end a head as well
       }) {
    SCOPED_TRACE(request);
    EXPECT_EQ(answer_to(*port, request), kNotFound);
  }
  // Connects and goes without a word.
  const int scan = connect_to(*port);
  ASSERT_GE(scan, 0);
  ::shutdown(scan, SHUT_WR);
  EXPECT_EQ(read_to_end(scan), "");
  EXPECT_TRUE(listening(*port));
  EXPECT_TRUE(sent(app, "oauth-tokens").empty());
  EXPECT_EQ(answer_to(*port, kCallback), kHead + kPage);
  EXPECT_EQ(sent(app, "oauth-tokens").size(), 1u);
  EXPECT_TRUE(refused(*port));
}

// A browser's spare connection that never sends holds nothing up: the callback on the next
// connection is answered at once, and the idle one is closed with the receiver, unanswered.
TEST(LoopbackReceiver, AnIdleConnectionDoesNotHoldUpTheCallback) {
  fakes::FakeApp app;
  auto port = start_oauth_loopback(app);
  ASSERT_TRUE(port);
  const int idle = connect_to(*port);
  ASSERT_GE(idle, 0);
  std::this_thread::sleep_for(50ms);  // the receiver has taken it in by now
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(answer_to(*port, kCallback), kHead + kPage);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // far below the 30 s read bound
  EXPECT_EQ(sent(app, "oauth-tokens").size(), 1u);
  EXPECT_EQ(read_to_end(idle), "");
  EXPECT_TRUE(refused(*port));
}

// A request is read until its head ends, however it comes: in pieces with pauses between them
// while another client is served, or with tokens much longer than one read.
TEST(LoopbackReceiver, ReadsEachRequestUntilItsHeadEnds) {
  fakes::FakeApp app;
  auto port = start_oauth_loopback(app);
  ASSERT_TRUE(port);
  const int slow = connect_to(*port);
  ASSERT_GE(slow, 0);
  for (const char* piece :
       {"GET /?accessTo", "ken=a1&refreshToken=r1 HTTP/1.1\r", "\nHost: x\r\n"}) {
    send_text(slow, piece);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(closed_by_receiver(slow));
  }
  // Side by side: a stray request is answered while the slow one is still coming.
  EXPECT_EQ(answer_to(*port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), kNotFound);
  EXPECT_TRUE(sent(app, "oauth-tokens").empty());
  send_text(slow, "\r");
  std::this_thread::sleep_for(30ms);
  send_text(slow, "\n");
  EXPECT_EQ(read_to_end(slow), kHead + kPage);
  auto sets = sent(app, "oauth-tokens");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].dump(), R"({"accessToken":"a1","email":"","refreshToken":"r1"})");

  // Tokens past 8 KiB, and the head's end past a read of its own.
  fakes::FakeApp long_app;
  auto long_port = start_oauth_loopback(long_app);
  ASSERT_TRUE(long_port);
  const std::string access(20000, 'a'), refresh(12000, 'r');
  EXPECT_EQ(answer_to(*long_port, "GET /?accessToken=" + access + "&refreshToken=" + refresh +
                                      " HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(9000, 'c') +
                                      "\r\n\r\n"),
            kHead + kPage);
  sets = sent(long_app, "oauth-tokens");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["accessToken"], access);
  EXPECT_EQ(sets[0]["refreshToken"], refresh);
}

// Open connections are bounded: past the bound the oldest that sent nothing is closed to make
// room, one that has begun its request is kept, and the callback still gets through at once.
TEST(LoopbackReceiver, BoundsItsConnectionsAndStillServesTheCallback) {
  fakes::FakeApp app;
  LoopbackOptions options;
  options.max_connections = 4;
  auto port = start_oauth_loopback(app, options);
  ASSERT_TRUE(port);
  std::vector<int> clients;
  const int begun = connect_to(*port);
  ASSERT_GE(begun, 0);
  send_text(begun, "GET /?accessToken=a1&");
  std::this_thread::sleep_for(50ms);  // read before the others come
  for (int i = 0; i < 12; ++i) {
    clients.push_back(connect_to(*port));
    ASSERT_GE(clients.back(), 0);
  }
  // 13 connections for 4 places: the 9 oldest idle ones go, the begun one and the 3 newest stay.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(closed_by_receiver(clients[i], 5s)) << i;
  std::this_thread::sleep_for(50ms);
  for (int i = 9; i < 12; ++i) EXPECT_FALSE(closed_by_receiver(clients[i])) << i;
  EXPECT_FALSE(closed_by_receiver(begun));
  send_text(begun, "refreshToken=r1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_to_end(begun), kHead + kPage);
  EXPECT_EQ(sent(app, "oauth-tokens").size(), 1u);
  for (int fd : clients) EXPECT_EQ(read_to_end(fd), "");  // all closed with the receiver
  EXPECT_TRUE(refused(*port));

  // With the default bound, forty idle connections do not keep the callback out.
  fakes::FakeApp busy;
  auto busy_port = start_oauth_loopback(busy);
  ASSERT_TRUE(busy_port);
  clients.clear();
  for (int i = 0; i < 40; ++i) clients.push_back(connect_to(*busy_port));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(answer_to(*busy_port, kCallback), kHead + kPage);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(sent(busy, "oauth-tokens").size(), 1u);
  for (int fd : clients) EXPECT_EQ(read_to_end(fd), "");
}

TEST(LoopbackReceiver, EachCallHasItsOwnPortAndEndsWithItsOwnTokens) {
  fakes::FakeApp app;
  auto first = start_oauth_loopback(app);
  auto second = start_oauth_loopback(app);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The later receiver answers first; the earlier one still waits for its own callback.
  answer_to(*second, "GET /?accessToken=a2&refreshToken=r2 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(refused(*second));
  EXPECT_TRUE(listening(*first));
  answer_to(*first, "GET /?accessToken=a1&refreshToken=r1 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(refused(*first));
  auto sets = sent(app, "oauth-tokens");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]["accessToken"], "a2");
  EXPECT_EQ(sets[1]["accessToken"], "a1");
}

// A connection whose head does not end within the read bound (nothing sent, or half a request)
// is closed unanswered; the receiver listens on and takes the callback after it.
TEST(LoopbackReceiver, AConnectionPastTheReadBoundIsClosedUnanswered) {
  fakes::FakeApp app;
  LoopbackOptions options;
  options.read_bound = 100ms;
  auto port = start_oauth_loopback(app, options);
  ASSERT_TRUE(port);
  const int quiet = connect_to(*port), half = connect_to(*port);
  ASSERT_GE(quiet, 0);
  ASSERT_GE(half, 0);
  send_text(half, "GET /?accessToken=a&refreshToken=r HTTP/1.1\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(quiet), "");
  EXPECT_EQ(read_to_end(half), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_TRUE(listening(*port));
  EXPECT_TRUE(sent(app, "oauth-tokens").empty());
  EXPECT_EQ(answer_to(*port, kCallback), kHead + kPage);
  EXPECT_EQ(sent(app, "oauth-tokens").size(), 1u);
}

// A head longer than its limit is a request like any other stray one: the 404.
TEST(LoopbackReceiver, AHeadPastItsLimitGetsTheNotFoundAnswer) {
  fakes::FakeApp app;
  LoopbackOptions options;
  options.head_limit = 1024;
  auto port = start_oauth_loopback(app, options);
  ASSERT_TRUE(port);
  EXPECT_EQ(answer_to(*port, "GET /?accessToken=" + std::string(1100, 'a') +
                                 "&refreshToken=r HTTP/1.1\r\n\r\n"),
            kNotFound);
  EXPECT_TRUE(sent(app, "oauth-tokens").empty());
  EXPECT_EQ(answer_to(*port, kCallback), kHead + kPage);
  EXPECT_EQ(sent(app, "oauth-tokens").size(), 1u);
}

// At the end of its listening bound the receiver closes everything and tells the page, which
// then stops waiting for it; a receiver that took the tokens says nothing of the kind.
TEST(LoopbackReceiver, TheListeningBoundEndsTheReceiverAndThePageIsTold) {
  fakes::FakeApp app;
  LoopbackOptions options;
  options.listen_bound = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto port = start_oauth_loopback(app, options);
  ASSERT_TRUE(port);
  EXPECT_TRUE(listening(*port));
  const int idle = connect_to(*port);
  ASSERT_GE(idle, 0);
  EXPECT_EQ(read_to_end(idle), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_TRUE(refused(*port));
  EXPECT_TRUE(app.drain_until([&] { return !app.events().empty(); }));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].label, "settings");
  EXPECT_EQ(app.events()[0].event, kLoopbackEndedEvent);
  EXPECT_EQ(app.events()[0].event, "oauth-loopback-ended");
  EXPECT_EQ(app.events()[0].payload, (Json{{"port", *port}}));

  fakes::FakeApp served;
  auto served_port = start_oauth_loopback(served, options);
  ASSERT_TRUE(served_port);
  EXPECT_EQ(answer_to(*served_port, kCallback), kHead + kPage);
  served.drain_for(400ms);
  ASSERT_EQ(served.events().size(), 1u);
  EXPECT_EQ(served.events()[0].event, "oauth-tokens");
}

TEST(LoopbackReceiver, AThreadThatCannotStartClosesTheListenerAndFails) {
  fakes::FakeApp app;
  LoopbackOptions options;
  options.start_thread = [](std::function<void()>) -> platform::Result<void> {
    return platform::make_error("thread", "Resource temporarily unavailable");
  };
  const std::set<std::string> before = open_sockets();
  auto port = start_oauth_loopback(app, options);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message,
            "cannot start the sign-in receiver: Resource temporarily unavailable");
  EXPECT_EQ(open_sockets(), before);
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
  EXPECT_EQ(answer_to(port, "GET /?accessToken=a&refreshToken=r HTTP/1.1\r\n\r\n"), kHead + kPage);
  EXPECT_TRUE(refused(port));
  EXPECT_EQ(sent(app, "oauth-tokens").size(), 1u);
}

// The one real-time check of the read bound: the command as the page starts it closes a
// connection that sends nothing after 30 seconds, unanswered, and listens on.
TEST(LoopbackReceiver, TheReadBoundIsThirtySeconds) {
  fakes::FakeApp app;
  auto port = start_oauth_loopback(app);
  ASSERT_TRUE(port);
  int fd = connect_to(*port);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(fd, 60s), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 29900ms);
  EXPECT_LT(waited, 45s);
  EXPECT_EQ(answer_to(*port, kCallback), kHead + kPage);
  EXPECT_TRUE(refused(*port));
}

}  // namespace
