// The HTTP client on its own, as a download uses it: a GET streamed into a file descriptor, the
// size cap and a failing sink, and a cancel after which nothing is called.
#include "platform/ext/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "ext_harness.h"
#include "local_http_server.h"

namespace {

using ext_test::LocalHttpServer;
using namespace std::chrono_literals;
using platform::ext::HttpClient;
using platform::ext::HttpRequest;

// What one request reported, in order.
struct Outcome {
  // A request that works leaves "head" then "done". The order is kept because the tests compare
  // the whole list or its last entry.
  std::vector<std::string> calls;  // "head", "done", "fail"
  long status = 0;
  std::string error;
  // A lone "head" counts as still running. The empty check comes first because back() on an empty
  // vector is undefined.
  bool ended() const { return !calls.empty() && calls.back() != "head"; }
};

class HttpClientTest : public ::testing::Test {
 protected:
  ext_test::TempDir tmp;
  ext_test::App app{tmp.path()};
  LocalHttpServer server;
  // The client hands its callbacks to the app's main queue, so an Outcome changes while the test
  // drains. Declared last, the client is destroyed first, while the app its lambda uses still
  // exists.
  HttpClient client{[this](std::function<void()> fn) { app.post_to_main(std::move(fn)); }};

  // Starts `request` and returns what it reports (filled in as the test drains).
  std::shared_ptr<Outcome> start(HttpRequest request, HttpClient::RequestId* id = nullptr) {
    // Each callback holds its own share of the outcome, so a late one still has somewhere to write
    // after the test has let go of it.
    auto o = std::make_shared<Outcome>();
    auto started = client.start(std::move(request), {.on_head =
                                                         [o](platform::ext::HttpHead head) {
                                                           o->calls.push_back("head");
                                                           o->status = head.status;
                                                         },
                                                     .on_done = [o] { o->calls.push_back("done"); },
                                                     .on_fail =
                                                         [o](platform::Error e) {
                                                           o->calls.push_back("fail");
                                                           o->error = e.message;
                                                         }});
    if (id) *id = started;
    return o;
  }

  int open_file(const char* name) {
    // Gives -1 when the file cannot be opened. The caller owns the descriptor and closes it.
    return ::open((tmp.path() / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
};

TEST_F(HttpClientTest, AGetStreamsItsBodyIntoAFileDescriptor) {
  // Three parts of 65536 bytes make a body of 196608, sent piece by piece, so the file comes out
  // right only if the pieces are written in order.
  const std::string part(64 * 1024, 'a');
  server.route("/release.bin", [&](const auto& c, const auto&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(3 * part.size()) + "\r\n\r\n");
    for (int i = 0; i < 3; ++i) c.send(part);
  });
  int fd = open_file("download");
  ASSERT_GE(fd, 0);
  HttpRequest request;
  request.url = server.url("/release.bin");
  request.body_sink = platform::ext::fd_body_sink(fd);
  auto o = start(std::move(request));
  // The descriptor must stay open until the request has ended, since the sink writes to it while
  // the body comes in.
  ASSERT_TRUE(app.drain_until([&] { return o->ended(); }));
  ::close(fd);
  EXPECT_EQ(o->calls, (std::vector<std::string>{"head", "done"})) << o->error;
  EXPECT_EQ(o->status, 200);
  EXPECT_EQ(ext_test::read_file(tmp.path() / "download"), part + part + part);
}

TEST_F(HttpClientTest, TheCapAndAFailingSinkEndTheRequest) {
  server.route("/big", [](const auto& c, const auto&) {
    // The body is 904 bytes over the cap of 4096 set below, and its Content-Length already says
    // so.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'z'));
  });
  int fd = open_file("capped");
  HttpRequest capped;
  capped.url = server.url("/big");
  capped.limits.body_cap = 4096;
  capped.body_sink = platform::ext::fd_body_sink(fd);
  auto over = start(std::move(capped));

  HttpRequest unwritable;  // a read-only descriptor: every write fails
  unwritable.url = server.url("/big");
  int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  unwritable.body_sink = platform::ext::fd_body_sink(ro);
  auto failed = start(std::move(unwritable));

  // Both requests are under way together, and neither descriptor is closed before both have ended.
  ASSERT_TRUE(app.drain_until([&] { return over->ended() && failed->ended(); }));
  ::close(fd);
  ::close(ro);
  // Only the last call is checked, so the test does not fix whether a head is reported before the
  // failure.
  EXPECT_EQ(over->calls.back(), "fail");
  EXPECT_EQ(over->error, "response body exceeds the limit of 4096 bytes");
  // The file may hold part of the body, but not a byte past the cap.
  EXPECT_LE(ext_test::read_file(tmp.path() / "capped").size(), 4096u);
  EXPECT_EQ(failed->calls.back(), "fail");
  // rfind from position 0 gives 0 only when the text starts with this prefix. What follows the
  // prefix is left open.
  EXPECT_EQ(failed->error.rfind("cannot write the body: ", 0), 0u) << failed->error;
}

TEST_F(HttpClientTest, NothingIsCalledAfterCancel) {
  ext_test::Gate release;
  server.route("/slow", [&](const auto& c, const auto&) {
    // Two of the four promised bytes keep the request unfinished until the gate opens.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
    release.wait();
    c.send("cd");
  });
  HttpRequest request;
  request.url = server.url("/slow");
  HttpClient::RequestId id = 0;
  auto o = start(std::move(request), &id);
  // Waiting for the head makes the cancel land in the middle of the body.
  ASSERT_TRUE(app.drain_until([&] { return !o->calls.empty(); }));
  client.cancel(id);
  // Opened only after the cancel, so a client that ignored it would receive "cd" and report
  // "done".
  release.open();
  // There is no condition to wait for when nothing should happen, so a stray call gets 100 ms to
  // show itself.
  app.drain_for(100ms);
  // The cancel itself is silent too: it adds neither "done" nor "fail".
  EXPECT_EQ(o->calls, std::vector<std::string>{"head"});
}

}  // namespace
