// connect_ws / disconnect_ws: the command sequences against the exact diagnostic bytes and the
// slot, the abort guarantees seen from the page, and the standard-error writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <latch>
#include <memory>
#include <thread>

#include "websocket/ws_diag.h"
#include "ws_test_support.h"

namespace wstest {
namespace {

using fakes::FakePhone;
using Strings = std::vector<std::string>;

TEST_F(LinkTest, ConnectTwiceAbortsTheFirstAndHoldsOnlyTheSecond) {
  FakePhone first(FakePhone::Mode::kSilent), second(FakePhone::Mode::kSilent);
  connect(first.port());
  ASSERT_TRUE(wait_diag(awaiting(first.port())));
  ASSERT_TRUE(first.wait([](FakePhone& p) { return !p.request().empty(); }));  // in the handshake
  auto first_token = state.slot->token();

  connect(second.port());
  ASSERT_TRUE(wait_diag(awaiting(second.port())));
  EXPECT_TRUE(first.wait_peer_closed());
  app.drain_for(3 * kWindow);

  EXPECT_EQ(diag.text(), invoked("127.0.0.1", first.port()) + str(kSpawned) +
                             awaiting(first.port()) + invoked("127.0.0.1", second.port()) +
                             str(kAbortLine) + str(kSpawned) + awaiting(second.port()));
  EXPECT_EQ(str(kAbortLine).size(), 35u);
  ASSERT_TRUE(state.slot.has_value());
  EXPECT_TRUE(first_token->aborted());
  EXPECT_NE(state.slot->token(), first_token);
  EXPECT_FALSE(state.slot->token()->aborted());
  EXPECT_EQ(states(), (Strings{"connecting", "connecting"}));  // the first one never closes
  EXPECT_FALSE(second.peer_closed());
}

// The handle of a task that ended by itself stays in the slot: the next connect still writes the
// abort line; after a disconnect it does not.
TEST_F(LinkTest, EndedTaskStaysInTheSlotUntilReplacedOrTakenOut) {
  const auto port = fakes::closed_port();
  const auto run = invoked("127.0.0.1", port) + str(kSpawned) + awaiting(port) +
                   "[connect_ws] connect_async ERR: Connection refused\n";
  const auto run_after_abort = invoked("127.0.0.1", port) + str(kAbortLine) + str(kSpawned) +
                               awaiting(port) +
                               "[connect_ws] connect_async ERR: Connection refused\n";

  connect(port);
  ASSERT_TRUE(wait_states(2));
  ASSERT_TRUE(state.slot.has_value());  // ended, still held
  connect(port);
  ASSERT_TRUE(wait_states(4));
  EXPECT_EQ(diag.text(), run + run_after_abort);

  const auto written = diag.text();
  ws::disconnect_ws(state);  // ended -> empty: nothing written, nothing sent
  EXPECT_FALSE(state.slot.has_value());
  app.drain_for(2 * kWindow);
  EXPECT_EQ(diag.text(), written);
  EXPECT_EQ(states().size(), 4u);

  connect(port);  // right after a disconnect: no abort line
  ASSERT_TRUE(wait_states(6));
  EXPECT_EQ(diag.text(), written + run);
  EXPECT_EQ(states(),
            (Strings{"connecting", "closed", "connecting", "closed", "connecting", "closed"}));
}

TEST_F(LinkTest, DisconnectWithAnEmptySlotDoesNothing) {
  ws::disconnect_ws(state);
  ws::disconnect_ws(state);
  app.drain_for(kWindow);
  EXPECT_FALSE(state.slot.has_value());
  EXPECT_EQ(diag.lines(), 0);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(LinkTest, DisconnectWhileOpenDropsTheConnectionAndReportsNothing) {
  FakePhone phone;
  open_link(phone);
  const auto written = diag.text();
  ws::disconnect_ws(state);
  EXPECT_FALSE(state.slot.has_value());
  EXPECT_TRUE(phone.wait_peer_closed());
  app.drain_for(3 * kWindow);  // long enough for a ping or a dead link, had it kept running
  EXPECT_EQ(states(), (Strings{"connecting", "open"}));
  EXPECT_EQ(diag.text(), written);
  EXPECT_TRUE(phone.frames_of(fakes::kClose).empty());
  EXPECT_TRUE(phone.frames_of(fakes::kPing).empty());
}

TEST_F(LinkTest, ATaskAbortedBeforeItsFirstRunSendsNothingAtAll) {
  // Hold both workers so the new task is still queued when it is aborted. The workers share the
  // latches: one may still be inside release.wait() when the test body ends.
  auto held = std::make_shared<std::latch>(2), release = std::make_shared<std::latch>(1);
  for (int i = 0; i < 2; ++i)
    boost::asio::post(app.tasks().io(), [held, release] {
      held->count_down();
      release->wait();
    });
  held->wait();
  FakePhone phone;
  connect(phone.port());
  ws::disconnect_ws(state);
  release->count_down();
  app.drain_for(3 * kWindow);
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(diag.text(), invoked("127.0.0.1", phone.port()));
  EXPECT_EQ(phone.connections(), 0);
}

// A phone that floods frames keeps the task busy in its relay step when the abort comes; nothing
// of it may reach the page once disconnect_ws has returned.
TEST_F(LinkTest, NoEventReachesThePageAfterDisconnectReturns) {
  FakePhone phone;
  open_link(phone);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    for (int i = 0; flooding; ++i) phone.send_text(std::to_string(i));
  });
  ASSERT_TRUE(wait_messages(200));
  ws::disconnect_ws(state);
  const auto delivered = app.events().size();
  app.drain_for(3 * kWindow);
  EXPECT_EQ(app.events().size(), delivered);
  flooding = false;
  flood.join();
  EXPECT_EQ(states(), (Strings{"connecting", "open"}));
}

TEST_F(LinkTest, EmptyAddressPortZeroAndEmptyCodeAreAcceptedAndFailInTheTask) {
  connect(0, "", "");
  EXPECT_TRUE(state.slot.has_value());
  ASSERT_TRUE(wait_states(2));
  EXPECT_EQ(states(), (Strings{"connecting", "closed"}));
  const auto head = invoked("", 0) + str(kSpawned) +
                    "[connect_ws] connect_async(ws://:0) about to await\n" +
                    "[connect_ws] connect_async ERR: ";
  EXPECT_EQ(diag.text().substr(0, head.size()), head);
}

TEST_F(LinkTest, ControlCharactersOfTheAddressAreEscapedInDiagnosticLines) {
  // ESC sequence, tab, line feed, DEL and the C1 CSI (U+009B) are escaped; "é" stays.
  const std::string ip = "\x1b[2J\t1.2.3.4\n\x7f\xc2\x9b\xc3\xa9";
  const std::string shown = "\\x1b[2J\\x091.2.3.4\\x0a\\x7f\\xc2\\x9b\xc3\xa9";
  connect(7, "4711", ip);
  ASSERT_TRUE(wait_states(2));
  const auto head = invoked(shown, 7) + str(kSpawned) + "[connect_ws] connect_async(ws://" + shown +
                    ":7) about to await\n";
  EXPECT_EQ(diag.text().substr(0, head.size()), head);
}

// A page can send an address of any length as often as it likes; what reaches standard error per
// call stays bounded: each value is cut and its full length named.
TEST_F(LinkTest, LongAddressesAreCutInDiagnosticLines) {
  const std::string ip(10 << 20, 'a');
  connect(7, "4711", ip);
  ASSERT_TRUE(wait_states(2));
  const std::string cut = "\xe2\x80\xa6";
  const auto head = invoked(std::string(256, 'a') + cut + "(10485760 bytes)", 7) + str(kSpawned) +
                    "[connect_ws] connect_async(ws://" + std::string(251, 'a') + cut +
                    "(10485767 bytes)) about to await\n";
  const auto text = diag.text();
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_LT(text.size(), 1500u);
  EXPECT_EQ(diag.lines(), 4);  // the two above, the connect error, nothing else
}

// ---- standard error --------------------------------------------------------------------------

// Points descriptor 2 elsewhere for one test and puts it back.
class Stderr {
 public:
  Stderr() : saved_(::dup(STDERR_FILENO)) {}
  ~Stderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // A descriptor 2 on which every write fails (EBADF). Closing descriptor 2 outright would let
  // the next socket take its number.
  void make_unwritable() {
    int fd = ::open("/dev/null", O_RDONLY);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  void redirect(int fd) { ::dup2(fd, STDERR_FILENO); }

 private:
  int saved_;
};

TEST(StderrWriter, WritesEachLineWholeAndExactly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
  });
  const std::string long_a = "[connect_ws] " + std::string(9000, 'a') + "\n";
  const std::string long_b = "[connect_ws] " + std::string(9000, 'b') + "\n";
  {
    Stderr err;
    err.redirect(fds[1]);
    ::close(fds[1]);
    std::thread ta([&] {
      for (int i = 0; i < 50; ++i) ws::write_stderr_line(long_a);
    });
    std::thread tb([&] {
      for (int i = 0; i < 50; ++i) ws::write_stderr_line(long_b);
    });
    ta.join();
    tb.join();
  }  // restoring descriptor 2 closes the last write end
  reader.join();
  ::close(fds[0]);
  ASSERT_EQ(got.size(), 50 * (long_a.size() + long_b.size()));
  for (std::size_t at = 0; at < got.size(); at += long_a.size()) {
    const auto line = got.substr(at, long_a.size());
    EXPECT_TRUE(line == long_a || line == long_b) << "a line was cut at byte " << at;
  }
}

// With no standard error, or one whose reader has gone, the commands and the task run the same
// and the process survives (no SIGPIPE).
TEST_F(LinkTest, WithoutAUsableStandardErrorEverythingRunsTheSame) {
  state.options.diag = nullptr;  // the real writer
  const auto port = fakes::closed_port();
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "descriptor 2 unwritable" : "pipe without a reader");
    {
      Stderr err;
      int fds[2] = {-1, -1};
      if (closed) {
        err.make_unwritable();
      } else {
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        err.redirect(fds[1]);
        ::close(fds[1]);
      }
      connect(port);
      ASSERT_TRUE(wait_states(closed ? 2 : 4));
      ws::disconnect_ws(state);
    }
  }
  EXPECT_EQ(states(), (Strings{"connecting", "closed", "connecting", "closed"}));
}

}  // namespace
}  // namespace wstest
