// The link task against a fake phone on 127.0.0.1: connection failures, the authentication
// message on the wire, the relay of text frames and the keep-alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "ws_test_support.h"

namespace wstest {
namespace {

using fakes::FakePhone;
using platform::Json;
using Strings = std::vector<std::string>;

// ---- connecting ------------------------------------------------------------------------------

TEST_F(LinkTest, RefusedPortReportsConnectingThenClosed) {
  const auto port = fakes::closed_port();
  connect(port);
  ASSERT_TRUE(wait_states(2));
  app.drain_for(3 * kWindow);
  EXPECT_EQ(states(), (Strings{"connecting", "closed"}));
  EXPECT_EQ(diag.text(), invoked("127.0.0.1", port) + str(kSpawned) + awaiting(port) +
                             "[connect_ws] connect_async ERR: Connection refused\n");
}

TEST_F(LinkTest, HttpErrorOnUpgradeFailsTheConnection) {
  FakePhone phone(FakePhone::Mode::kHttpError);
  connect(phone.port(), "code-never-sent-9157");
  ASSERT_TRUE(wait_states(2));
  EXPECT_EQ(states(), (Strings{"connecting", "closed"}));
  const auto text = diag.text();
  const auto expected_head = invoked("127.0.0.1", phone.port()) + str(kSpawned) +
                             awaiting(phone.port()) + "[connect_ws] connect_async ERR: ";
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_TRUE(phone.wait_peer_closed());

  // A plain upgrade for "/": version 13, the URL's host and port, no subprotocol, no code.
  const auto req = phone.request();
  EXPECT_EQ(req.rfind("GET / HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Host: 127.0.0.1:" + std::to_string(phone.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(req.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_EQ(req.find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_EQ(req.find("code-never-sent-9157"), std::string::npos);
}

// An `ip` that makes the URL point anywhere but ip:port ends the task without connecting, even
// when the host part names the phone.
TEST_F(LinkTest, AddressesThatAreNotAPlainHostNeverConnect) {
  struct Case {
    std::string ip;
  } cases[] = {
      {"x@127.0.0.1"},  // userinfo: a naive client would reach the phone
      {"127.0.0.1/p"},  // the port ends up in a path
      {"127.0.0.1?q"},  // ... in a query
      {"127.0.0.1#f"},  // ... in a fragment
      {""},             // no host at all
      {" 127.0.0.1"},   // a character no host can hold
      {"::1"},          // IPv6 without brackets
      {"127.0.0.1:1"},  // a second port
  };
  FakePhone phone;
  std::size_t closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("ip=" + c.ip);
    connect(phone.port(), "4711", c.ip);
    closed += 2;
    ASSERT_TRUE(wait_states(closed));
    EXPECT_EQ(states().back(), "closed");
    EXPECT_TRUE(diag.text().ends_with("\n")) << diag.text();
    EXPECT_NE(diag.text().rfind("[connect_ws] connect_async ERR: "), std::string::npos);
  }
  EXPECT_EQ(phone.connections(), 0);
  const auto all = states();
  EXPECT_EQ(std::count(all.begin(), all.end(), "open"), 0);
}

TEST_F(LinkTest, AHostNameIsResolvedAndItsAddressesTriedInTurn) {
  FakePhone phone;  // listens on 127.0.0.1 only; "localhost" may resolve to ::1 first
  connect(phone.port(), "4711", "localhost");
  ASSERT_TRUE(wait_states(2));
  EXPECT_EQ(states(), (Strings{"connecting", "open"}));
  EXPECT_TRUE(diag.contains(awaiting(phone.port(), "localhost")));
}

TEST_F(LinkTest, AbortWhileThePeerNeverAnswersTheHandshake) {
  FakePhone phone(FakePhone::Mode::kSilent);
  connect(phone.port());
  ASSERT_TRUE(phone.wait([](FakePhone& p) { return !p.request().empty(); }));
  ASSERT_TRUE(wait_states(1));
  app.drain_for(3 * kWindow);  // no time limit on the attempt: still waiting
  EXPECT_EQ(states(), (Strings{"connecting"}));
  const auto before = diag.text();

  ws::disconnect_ws(state);
  EXPECT_TRUE(phone.wait_peer_closed());  // the socket being connected is dropped
  app.drain_for(3 * kWindow);
  EXPECT_EQ(states(), (Strings{"connecting"}));
  EXPECT_EQ(diag.text(), before);
  EXPECT_EQ(before, invoked("127.0.0.1", phone.port()) + str(kSpawned) + awaiting(phone.port()));
}

// ---- the authentication message --------------------------------------------------------------

TEST_F(LinkTest, AuthenticationMessageIsExactlyTheCompactSortedObject) {
  struct Case {
    std::string code;
    std::string wire;
  } cases[] = {
      {"0042", R"({"code":"0042","type":"auth"})"},
      {"", R"({"code":"","type":"auth"})"},
      // JSON escapes only `"`, `\` and controls; "/" and non-ASCII go as they are.
      {"q\"b\\s\x01\n\x1f/\x7f\xc3\xa9\xe2\x98\x83",
       "{\"code\":\"q\\\"b\\\\s\\u0001\\n\\u001f/\x7f\xc3\xa9\xe2\x98\x83\",\"type\":\"auth\"}"},
      // Far above the client's write buffer: still one frame, never fragments.
      {std::string(100'000, 'k'),
       "{\"code\":\"" + std::string(100'000, 'k') + "\",\"type\":\"auth\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire.substr(0, 60));
    FakePhone phone;
    const auto written_before = diag.text().size();
    open_link(phone, c.code);
    ASSERT_TRUE(phone.wait_frames(fakes::kText, 1));
    auto first = phone.frames().front();
    EXPECT_EQ(first.opcode, fakes::kText);
    EXPECT_TRUE(first.fin);
    EXPECT_TRUE(first.masked);
    EXPECT_EQ(first.payload, c.wire);
    EXPECT_EQ(diag.text().substr(written_before), invoked("127.0.0.1", phone.port()) +
                                                      str(kSpawned) + awaiting(phone.port()) +
                                                      str(kConnectOk) + str(kAuthSent));
    ws::disconnect_ws(state);
    app.drain();
    app.clear_events();
  }
}

TEST_F(LinkTest, ThePairingCodeNeverReachesTheDiagnostics) {
  FakePhone phone;
  const std::string code = "\x1b[31mPAIR-5521\n";
  open_link(phone, code);
  phone.drop();
  ASSERT_TRUE(wait_states(3));
  EXPECT_FALSE(diag.contains("PAIR-5521"));
}

// ---- relay ---------------------------------------------------------------------------------

std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST_F(LinkTest, RelaysEachTextFrameThatIsExactlyOneJsonValue) {
  struct Case {
    std::string frame;
    std::optional<Json> relayed;  // nullopt: dropped
    bool binary = false;
  } cases[] = {
      {"42", Json(42)},
      {"[]", Json::array()},
      {R"({"b":1,"a":2,"b":3})", Json{{"a", 2}, {"b", 3}}},  // last duplicate wins
      {"3000.0", Json(3000.0)},
      {" \t\r\n{}\n", Json::object()},
      {"\"text\"", Json("text")},
      {"null", Json(nullptr)},
      {"1 x", std::nullopt},  // trailing garbage
      // A NUL does not end the text: what follows it is trailing garbage too.
      {std::string("[1]\0[[[", 7), std::nullopt},
      {std::string("[1]\0", 4), std::nullopt},
      {"{} {}", std::nullopt},    // two values
      {"", std::nullopt},         // empty text
      {"{\"a\":", std::nullopt},  // cut short
      {nested(127), Json::parse(nested(127))},
      {nested(128), std::nullopt},
      {nested(64, R"({"a":)" + nested(62) + "}"),
       Json::parse(nested(64, R"({"a":)" + nested(62) + "}"))},
      {nested(64, R"({"a":)" + nested(63) + "}"), std::nullopt},  // objects count as levels too
      // Brackets inside a string are no nesting.
      {nested(126, "\"" + std::string(300, '[') + "\\\"[\""),
       Json::parse(nested(126, "\"" + std::string(300, '[') + "\\\"[\""))},
      {"[1]", std::nullopt, /*binary=*/true},
  };
  FakePhone phone;
  open_link(phone);
  std::vector<Json> expected;
  for (const auto& c : cases) {
    if (c.binary) {
      phone.send_binary(c.frame);
    } else {
      phone.send_text(c.frame);
    }
    if (c.relayed) expected.push_back(*c.relayed);
  }
  phone.send_text(R"("end")");
  expected.push_back("end");
  ASSERT_TRUE(wait_messages(expected.size()));
  app.drain_for(2 * kWindow / 3);
  const auto got = messages();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], expected[i]) << i;
    EXPECT_EQ(got[i].is_number_float(), expected[i].is_number_float())
        << i;  // 3000.0 stays a float
  }
  EXPECT_EQ(platform::to_wire(got[2]), R"({"a":2,"b":3})");
  EXPECT_EQ(states(), (Strings{"connecting", "open"}));  // none of it ends the link
}

TEST_F(LinkTest, InvalidUtf8InATextFrameEndsTheLink) {
  FakePhone phone;
  open_link(phone);
  phone.send_text("[1]");
  phone.send_text("\"\xff\xfe\"");
  ASSERT_TRUE(wait_states(3));
  EXPECT_EQ(states(), (Strings{"connecting", "open", "closed"}));
  EXPECT_EQ(messages(), (std::vector<Json>{Json::array({1})}));
  EXPECT_TRUE(
      diag.text().ends_with(str(kAuthSent) + str(kNotUtf8) + str(kReadEnded) + str(kEnding)))
      << diag.text();
}

// When the client fails the link (a message above its 16 MiB limit, a protocol error) its Close
// frame with the reason's code goes out, the reason goes into the trace, and "closed" comes at
// once: not when the keep-alive would notice, and whether or not the phone closes its end.
TEST_F(LinkTest, ALinkTheClientFailsSendsItsCloseAndEndsAtOnce) {
  struct Case {
    const char* what;
    std::function<void(FakePhone&)> send;
    std::uint16_t code;
    std::string_view reason;
  } cases[] = {
      {"a 20 MB message", [](FakePhone& p) { p.send_text(std::string(20 << 20, 'x')); }, 1009,
       kTooBig},
      {"a text that is not UTF-8", [](FakePhone& p) { p.send_text("\"\xff\xfe\""); }, 1007,
       kNotUtf8},
      {"a reserved opcode", [](FakePhone& p) { p.send_frame(0x3, "x"); }, 1002, kBadOpcode},
  };
  state.options.silent_window = 60s;  // far beyond the waits below
  std::size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiagCapture d;
    state.options.diag = d.writer();
    FakePhone phone;
    connect(phone.port());
    reports += 3;
    ASSERT_TRUE(phone.wait_frames(fakes::kText, 1));
    c.send(phone);
    ASSERT_TRUE(wait_states(reports, 10s)) << d.text();
    EXPECT_EQ(states().back(), "closed");
    EXPECT_TRUE(d.text().ends_with(str(kAuthSent) + str(c.reason) + str(kReadEnded) + str(kEnding)))
        << d.text();
    ASSERT_TRUE(phone.wait_frames(fakes::kClose, 1));
    const std::string close = phone.frames_of(fakes::kClose).front().payload;
    ASSERT_GE(close.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(close[0]) << 8) | static_cast<unsigned char>(close[1]),
              c.code);
    EXPECT_TRUE(phone.wait_peer_closed());
    ws::disconnect_ws(state);
    state.options.diag = diag.writer();
  }
}

// The phone ending the link, with or without a Close frame, ends the task the same way.
TEST_F(LinkTest, ThePhoneEndingTheLinkReportsClosed) {
  for (bool close_frame : {true, false}) {
    SCOPED_TRACE(close_frame ? "close frame" : "end of stream");
    DiagCapture d;
    state.options.diag = d.writer();
    FakePhone phone;
    connect(phone.port());
    ASSERT_TRUE(phone.wait_frames(fakes::kText, 1));
    phone.send_text("7");
    if (close_frame) {
      // Its reason is outside text: it reaches the trace bounded and inert.
      phone.send_close(4000, "bye\x1b[2J");
      // The phone keeps the socket open: the link must end anyway.
    } else {
      phone.drop();
    }
    ASSERT_TRUE(wait_states(close_frame ? 3 : 6));  // "closed" is emitted after the last line
    const std::string why = close_frame
                                ? "[connect_ws] close frame from the phone: 4000 bye\\x1b[2J\n"
                                : str(kEndOfStream);
    EXPECT_TRUE(d.text().ends_with(str(kAuthSent) + why + str(kReadEnded) + str(kEnding)))
        << d.text();
    EXPECT_TRUE(phone.wait_peer_closed());
    EXPECT_TRUE(phone.frames_of(fakes::kClose).empty()) << "the task sends no close frame";
    EXPECT_EQ(states().back(), "closed");
    EXPECT_EQ(messages().back(), Json(7));
    ws::disconnect_ws(state);
    state.options.diag = diag.writer();
  }
  EXPECT_EQ(states(), (Strings{"connecting", "open", "closed", "connecting", "open", "closed"}));
}

// ---- keep-alive ----------------------------------------------------------------------------

TEST_F(LinkTest, OneSilentWindowSendsAPingTheSecondDeclaresTheLinkDead) {
  FakePhone phone(FakePhone::Mode::kWebSocket, /*answer_pings=*/false);
  open_link(phone);
  ASSERT_TRUE(wait_states(3));
  EXPECT_EQ(states(), (Strings{"connecting", "open", "closed"}));
  EXPECT_TRUE(diag.text().ends_with(str(kAuthSent) + str(kDead) + str(kEnding))) << diag.text();
  EXPECT_TRUE(phone.wait_peer_closed());
  auto frames = phone.frames();
  ASSERT_EQ(frames.size(), 2u);  // the authentication message and one empty ping; no Close
  EXPECT_EQ(frames[1].opcode, fakes::kPing);
  EXPECT_EQ(frames[1].payload, "");
}

TEST_F(LinkTest, AFrameAfterThePingStartsTheSilenceOverWithAPing) {
  FakePhone phone(FakePhone::Mode::kWebSocket, /*answer_pings=*/false);
  std::atomic<int> pings{0};
  phone.on_frame([&](FakePhone& p, const fakes::PhoneFrame& f) {
    if (f.opcode == fakes::kPing && ++pings == 1) p.send_text("1");
  });
  open_link(phone);
  ASSERT_TRUE(wait_states(3));
  EXPECT_EQ(messages(), (std::vector<Json>{1}));
  EXPECT_EQ(phone.frames_of(fakes::kPing).size(), 2u);
  EXPECT_TRUE(diag.text().ends_with(str(kDead) + str(kEnding)));
}

TEST_F(LinkTest, PongsToItsPingsKeepTheLinkUp) {
  FakePhone phone;  // answers pings
  open_link(phone);
  ASSERT_TRUE(phone.wait_frames(fakes::kPing, 4));
  app.drain();
  EXPECT_EQ(states(), (Strings{"connecting", "open"}));
  EXPECT_FALSE(diag.contains(kDead));
}

TEST_F(LinkTest, ThePhonesOwnPingsKeepTheLinkUpAndAreAnswered) {
  // A longer window than the fixture's: only a stall of a whole window between two of the
  // phone's pings may make the task ping, and a loaded machine (or a sanitizer) can stall 100 ms.
  constexpr auto window = 3 * kWindow;
  state.options.silent_window = window;
  FakePhone phone(FakePhone::Mode::kWebSocket, /*answer_pings=*/false);
  open_link(phone);
  for (int i = 0; i < 30; ++i) {  // three windows, a ping every tenth of a window
    phone.send_ping("hb");
    app.drain_for(window / 10);
  }
  EXPECT_EQ(states(), (Strings{"connecting", "open"}));
  EXPECT_TRUE(phone.frames_of(fakes::kPing).empty());
  auto pongs = phone.frames_of(fakes::kPong);
  ASSERT_FALSE(pongs.empty());
  EXPECT_EQ(pongs.front().payload, "hb");
}

// The one test at the real window length.
TEST_F(LinkTest, RealWindowIsFiveSeconds) {
  state.options.silent_window = ws::WsOptions{}.silent_window;
  FakePhone phone(FakePhone::Mode::kWebSocket, /*answer_pings=*/false);
  connect(phone.port());
  ASSERT_TRUE(phone.wait_frames(fakes::kText, 1));
  const auto authed = std::chrono::steady_clock::now();
  ASSERT_TRUE(phone.wait_frames(fakes::kPing, 1, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - authed, 4500ms);
  app.drain();
  EXPECT_EQ(states(), (Strings{"connecting", "open"}));
}

}  // namespace
}  // namespace wstest
