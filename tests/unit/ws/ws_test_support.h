/*
 * Expected results are built as whole strings and compared with what a link actually produced. A
 * test sets options if it needs to, calls connect or open_link, then uses the wait helpers, which
 * drain the fake application until enough events have arrived or the timeout passes. Events and
 * diagnostic text accumulate over the life of a fixture, so a test that opens several links must
 * raise its counts or clear the events in between.
 */
#pragma once
// Fixture of the phone link tests: a fake application (the test thread is its main thread), the
// link state reporting to "settings", with a short silent window and captured diagnostic lines.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_app.h"
#include "fakes/phone.h"
#include "websocket/ws_commands.h"
#include "websocket/ws_state.h"

namespace wstest {

using namespace std::chrono_literals;

// The mutex lets one thread append while another reads. Writers hold a bare pointer to this
// object, so it must outlive every copy of them.
class DiagCapture {
 public:
  ws::DiagWriter writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
      ++lines_;
    };
  }
  // Returns a copy made under the lock, so later writes cannot change what the caller compares.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int lines() {
    // Counts writer calls, not newline characters.
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(std::string_view s) { return text().find(s) != std::string::npos; }

 private:
  std::mutex mu_;
  std::string text_;
  int lines_ = 0;
};

class LinkTest : public testing::Test {
 protected:
  // An unanswered link spends one window before the ping and a second before it is declared dead,
  // so about 200 ms here.
  static constexpr auto kWindow = 100ms;

  LinkTest() {
    state.options.report_to = "settings";
    state.options.silent_window = kWindow;
    state.options.diag = diag.writer();
  }
  ~LinkTest() override { ws::disconnect_ws(state); }

  void connect(std::uint16_t port, std::string code = "4711", std::string ip = "127.0.0.1") {
    ws::connect_ws(app, state, std::move(ip), port, std::move(code));
  }

  // "ws-state" values delivered to "settings" so far.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& p : app.payloads("settings", "ws-state")) {
      // Each payload must hold the single key "state"; an extra key fails the test here, and a
      // missing one makes at() throw.
      EXPECT_EQ(p.size(), 1u) << p.dump();
      out.push_back(p.at("state").get<std::string>());
    }
    return out;
  }
  std::vector<platform::Json> messages() { return app.payloads("settings", "ws-message"); }

  bool wait_states(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    // At least n, counted from the first event kept: a second link's "closed" needs 6, not 3.
    // Compare states() afterwards to rule out extras.
    return app.drain_until([&] { return states().size() >= n; }, timeout);
  }
  bool wait_diag(std::string_view s, std::chrono::milliseconds timeout = 10s) {
    return app.drain_until([&] { return diag.contains(s); }, timeout);
  }
  bool wait_messages(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return app.drain_until([&] { return messages().size() >= n; }, timeout);
  }
  // Connects to `phone` and waits for "open".
  void open_link(fakes::FakePhone& phone, std::string code = "4711") {
    connect(phone.port(), std::move(code));
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_TRUE(wait_states(2));
    ASSERT_EQ(states(), (std::vector<std::string>{"connecting", "open"}));
  }

  static std::string invoked(std::string_view ip, std::uint16_t port) {
    return "[connect_ws] invoked ip=" + std::string(ip) + " port=" + std::to_string(port) + "\n";
  }
  static std::string awaiting(std::uint16_t port, std::string_view ip = "127.0.0.1") {
    return "[connect_ws] connect_async(ws://" + std::string(ip) + ":" + std::to_string(port) +
           ") about to await\n";
  }
  static constexpr std::string_view kSpawned = "[connect_ws] spawned task; state=connecting\n";
  static constexpr std::string_view kAbortLine = "[connect_ws] aborting prior handle\n";
  static constexpr std::string_view kConnectOk = "[connect_ws] connect_async OK\n";
  static constexpr std::string_view kAuthSent = "[connect_ws] auth sent; state=open\n";
  static constexpr std::string_view kReadEnded = "[connect_ws] read loop terminated\n";
  // Why a read ended, the client's own words.
  static constexpr std::string_view kTooBig =
      "[connect_ws] read ERR: The WebSocket message exceeded the locally configured limit\n";
  static constexpr std::string_view kNotUtf8 =
      "[connect_ws] read ERR: The WebSocket frame payload was not valid utf8\n";
  static constexpr std::string_view kBadOpcode =
      "[connect_ws] read ERR: The WebSocket frame contained an illegal opcode\n";
  static constexpr std::string_view kEndOfStream = "[connect_ws] read ERR: End of file\n";
  static constexpr std::string_view kEnding = "[connect_ws] task ending; state=closed\n";
  // The wording stays "~10s" even with the short test window.
  static constexpr std::string_view kDead =
      "[connect_ws] no frames or pong for ~10s \xe2\x80\x94 declaring link dead\n";

  // Declaration order matters: the runtime inside `app` stops before `diag` goes away.
  DiagCapture diag;
  fakes::FakeApp app;
  ws::WsState state;
};

// Needed because std::string has no operator+ for a string_view before C++26.
inline std::string str(std::string_view s) { return std::string(s); }

}  // namespace wstest
