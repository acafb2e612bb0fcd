// The page bridge's host side: routing, rejection texts, origin refusal, listeners and the ready
// queue. Delivery is captured instead of evaluated in a web view.
#include "platform/bridge.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/fake_app.h"

namespace {

using platform::Bridge;
using platform::Json;

constexpr const char* kSettingsUrl = "app://localhost/settings";
constexpr const char* kHudUrl = "app://localhost/hud";

platform::PermissionAuthority small_authority() {
  platform::PermissionAuthority auth;
  platform::GrantEntry any;
  any.windows = {"*"};
  for (const char* key :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
        "plugin:app|version", "plugin:window|title", "plugin:unruly|twice",
        "plugin:unruly|throw_after", "plugin:unruly|throw"})
    auth.grants[key] = {any};
  return auth;
}

// Answers twice, answers and then throws, or throws before answering.
class UnrulyExtension : public platform::Extension {
 public:
  std::string_view name() const override { return "unruly"; }
  bool invoke(platform::AppHandle&, std::string_view cmd, platform::InvokeRequest& req) override {
    if (cmd == "throw") throw std::runtime_error("boom");
    req.resolve(Json(1));
    if (cmd == "twice") req.reject(Json(2));
    if (cmd == "throw_after") throw std::runtime_error("late");
    return true;
  }
};

struct Delivered {
  std::string label;
  std::int64_t handler;
  Json message;
  std::string text;
};

// Records what the bridge hands to the pages.
class RecordingSink : public platform::PageSink {
 public:
  void deliver(std::string_view label, std::int64_t h, const std::string& text) override {
    delivered.push_back({std::string(label), h, Json::parse(text), text});
  }
  std::vector<Delivered> delivered;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : bridge_(app_, auth_, invoke_, extensions_, sink_) {
    invoke_ = [this](platform::AppHandle&, platform::InvokeRequest& req) {
      if (req.command != "show_settings") return false;
      host_calls_.push_back(req.window_label);
      host_args_ = req.args;
      req.resolve(Json(nullptr));
      return true;
    };
    bridge_.add_page("settings");
    bridge_.add_page("hud");
  }

  // Sends one call as the page would and returns {ok, value}.
  std::pair<bool, Json> call(const std::string& label, const std::string& cmd, Json args = {},
                             const std::string& url = "") {
    std::pair<bool, Json> out{false, Json("no answer")};
    Json msg = {{"token", bridge_.call_token()},
                {"cmd", cmd},
                {"args", args.is_null() ? Json::object() : args}};
    bridge_.handle_message(label, url.empty() ? (label == "hud" ? kHudUrl : kSettingsUrl) : url,
                           msg.dump(), [&](bool ok, const Json& v) {
                             out = {ok, v};
                           });
    return out;
  }

  // Sends `body` (the members after the token) as the page's bridge object writes it.
  std::pair<bool, Json> raw_call(const std::string& label, const std::string& body) {
    std::pair<bool, Json> out{false, Json("no answer")};
    std::string text = R"({"token":")" + bridge_.call_token() + "\"," + body + "}";
    bridge_.handle_message(label, label == "hud" ? kHudUrl : kSettingsUrl, text,
                           [&](bool ok, const Json& v) {
                             out = {ok, v};
                           });
    return out;
  }

  std::int64_t listen(const std::string& label, const std::string& event, std::int64_t handler,
                      Json target = Json()) {
    Json args = {{"event", event}, {"handler", handler}};
    if (!target.is_null()) args["target"] = target;
    auto [ok, id] = call(label, "plugin:event|listen", args);
    EXPECT_TRUE(ok) << id;
    return id.get<std::int64_t>();
  }

  fakes::FakeApp app_;
  platform::PermissionAuthority auth_ = small_authority();
  platform::InvokeHandler invoke_;
  std::vector<std::unique_ptr<platform::Extension>> extensions_;
  RecordingSink sink_;
  Bridge bridge_;
  std::vector<Delivered>& delivered_ = sink_.delivered;
  std::vector<std::string> host_calls_;
  Json host_args_;
};

TEST_F(BridgeTest, RoutesAndRejectsWithExactTexts) {
  // A name from the page is quoted as errors and diagnostics quote outside values.
  const std::string huge = "x\r\n" + std::string(1 << 20, 'a');
  const std::string huge_keyed = "plugin:window|\r\n" + std::string(1 << 20, 'a');
  const std::string ellipsis = "\xe2\x80\xa6";
  struct Case {
    std::string cmd;
    bool ok;
    Json value;
  } cases[] = {
      {huge, false,
       Json("command x\\x0d\\x0a" + std::string(253, 'a') + ellipsis +
            "(1048579 bytes) not found")},
      {huge_keyed, false,
       Json("Command plugin:window|\\x0d\\x0a" + std::string(240, 'a') + ellipsis +
            "(1048592 bytes) not allowed by ACL")},
      {"show_settings", true, Json(nullptr)},
      {"Show_settings", false, Json("command Show_settings not found")},
      {"show_settings ", false, Json("command show_settings  not found")},
      {"plugin:window|minimize", false, Json("Command plugin:window|minimize not allowed by ACL")},
      {"plugin:window|title", false, Json("plugin:window|title is not available in this build")},
      {"plugin:app|version", true, Json("0.0.0")},  // the fake application's version
  };
  for (const auto& c : cases) {
    auto [ok, value] = call("hud", c.cmd);
    EXPECT_EQ(ok, c.ok) << c.cmd;
    EXPECT_EQ(value, c.value) << c.cmd;
  }
  EXPECT_EQ(host_calls_, std::vector<std::string>{"hud"});
}

TEST_F(BridgeTest, EveryCallIsAnsweredExactlyOnce) {
  extensions_.push_back(std::make_unique<UnrulyExtension>());
  struct Case {
    std::string cmd;
    bool ok;
    Json value;
  } cases[] = {
      {"plugin:unruly|twice", true, Json(1)},
      {"plugin:unruly|throw_after", true, Json(1)},
      {"plugin:unruly|throw", false, Json("command failed: boom")},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<bool, Json>> replies;
    Json msg = {{"token", bridge_.call_token()}, {"cmd", c.cmd}, {"args", Json::object()}};
    bridge_.handle_message("hud", kHudUrl, msg.dump(),
                           [&](bool ok, const Json& v) { replies.emplace_back(ok, v); });
    ASSERT_EQ(replies.size(), 1u) << c.cmd;
    EXPECT_EQ(replies[0], (std::pair<bool, Json>{c.ok, c.value})) << c.cmd;
  }
}

TEST_F(BridgeTest, PageOutsideOurSchemeIsRefusedEverything) {
  for (const char* cmd : {"show_settings", "plugin:event|listen", "__ready"}) {
    auto [ok, value] = call("settings", cmd, Json::object(), "https://example.org/");
    EXPECT_FALSE(ok) << cmd;
    EXPECT_NE(value.get<std::string>().find("not allowed by ACL"), std::string::npos) << cmd;
  }
  EXPECT_TRUE(host_calls_.empty());
  EXPECT_FALSE(bridge_.is_ready("settings"));
}

// The grant table is not the only guard: a page elsewhere is refused even by a capability that
// grants its origin.
TEST_F(BridgeTest, AForeignPageIsRefusedEvenWhereAGrantNamesItsOrigin) {
  const std::string page = "https://example.org/app";
  platform::GrantEntry remote;
  remote.local = false;
  remote.remote_url_pattern = "https://example.org/*";
  remote.windows = {"*"};
  for (const char* cmd : {"show_settings", "plugin:app|version", "plugin:event|listen"}) {
    auth_.grants[cmd].push_back(remote);
    ASSERT_TRUE(platform::check_call(auth_, cmd, {false, page, "settings", "settings"}).allowed)
        << cmd;  // the table alone would let it through
    auto [ok, value] = call("settings", cmd, {{"event", "poll-tick"}, {"handler", 1}}, page);
    EXPECT_EQ(std::make_pair(ok, value),
              std::make_pair(false, Json("Command " + std::string(cmd) + " not allowed by ACL")))
        << cmd;
  }
  EXPECT_TRUE(host_calls_.empty());
}

TEST_F(BridgeTest, EventsWaitForReadyThenArriveInOrder) {
  listen("hud", "ride-data", 7);
  bridge_.emit_to("hud", "ride-data", Json{{"n", 1}});
  bridge_.emit_to("hud", "ride-data", Json{{"n", 2}});
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(bridge_.queued("hud"), 2u);

  EXPECT_TRUE(call("hud", "__ready").first);
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[0].handler, 7);
  EXPECT_EQ(delivered_[0].message["payload"]["n"], 1);
  EXPECT_EQ(delivered_[1].message["payload"]["n"], 2);
  EXPECT_EQ(delivered_[1].message["event"], "ride-data");

  bridge_.emit_to("hud", "ride-data", Json{{"n", 3}});
  EXPECT_EQ(delivered_.size(), 3u);
  // An event for a window that does not exist is dropped.
  bridge_.emit_to("nowhere", "ride-data", Json(1));
  EXPECT_EQ(delivered_.size(), 3u);
}

TEST_F(BridgeTest, HeldEventsOfAnAbortedTaskAreDroppedAtReady) {
  listen("settings", "ws-state", 3);
  bool alive = true;
  bridge_.emit_to("settings", "ws-state", Json{{"state", "connecting"}}, [&] { return alive; });
  bridge_.emit_to("settings", "poll-tick", Json(nullptr));
  alive = false;  // the task was aborted while the page was still loading
  call("settings", "__ready");
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(BridgeTest, PagesEmitToEachOtherThroughTheHost) {
  call("hud", "__ready");
  call("settings", "__ready");
  listen("hud", "ride-data", 1);
  listen("settings", "ride-data", 2);
  auto [ok, v] = call("settings", "plugin:event|emit_to",
                      {{"target", {{"kind", "Window"}, {"label", "hud"}}},
                       {"event", "ride-data"},
                       {"payload", {{"power", 250}}}});
  ASSERT_TRUE(ok) << v;
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].label, "hud");
  EXPECT_EQ(delivered_[0].message["payload"]["power"], 250);

  call("hud", "plugin:event|emit", {{"event", "ride-data"}, {"payload", 1}});
  EXPECT_EQ(delivered_.size(), 3u);  // every window's listener
}

// A payload goes on as the text the page wrote: never parsed into a tree and written out again,
// so its size costs the host a copy, and numbers and key order arrive as they left.
TEST_F(BridgeTest, EventPayloadsArriveAsThePageWroteThem) {
  call("hud", "__ready");
  std::int64_t id = listen("hud", "ride-data", 1);
  const std::string head =
      R"("cmd":"plugin:event|emit_to","args":{"target":{"kind":"Window","label":"hud"},)"
      R"("event":"ride-data",)";
  const std::string payload = R"({"z":{"power":3000.0,"n":[1,2e3]},"a":"\u00e9\ud83d\ude00"})";
  ASSERT_TRUE(raw_call("settings", head + R"("payload":)" + payload + "}").first);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].text, R"({"event":"ride-data","id":)" + std::to_string(id) +
                                    R"(,"payload":)" + payload + "}");

  // Text that is not JSON is refused as before; a message the relay cannot read unambiguously
  // (a key twice, a key written with escapes) is parsed whole and still delivered.
  for (const char* bad : {R"("payload":{"a":"\ud800"}})", R"("payload":[1,]})"}) {
    EXPECT_EQ(raw_call("settings", head + bad),
              std::make_pair(false, Json("invalid bridge message")))
        << bad;
  }
  ASSERT_TRUE(raw_call("settings", head + R"("payload":1,"payload":2})").first);
  ASSERT_TRUE(raw_call("settings", head + R"("p\u0061yload":{"n":1}})").first);
  ASSERT_EQ(delivered_.size(), 3u);
  EXPECT_EQ(delivered_[1].message["payload"], 2);  // the whole parse takes the last
  EXPECT_EQ(delivered_[2].message["payload"], (Json{{"n", 1}}));

  // A command that is no event reads its payload argument as a value.
  auto [shown, why] = raw_call("settings", R"("cmd":"show_settings","args":{"payload":{"n":[1]}})");
  ASSERT_TRUE(shown) << why;
  EXPECT_EQ(host_args_, (Json{{"payload", {{"n", {1}}}}}));
}

TEST_F(BridgeTest, UnlistenAndReloadDropListeners) {
  call("settings", "__ready");
  std::int64_t a = listen("settings", "poll-tick", 1);
  listen("settings", "window://focus", 2, {{"kind", "Window"}, {"label", "settings"}});
  call("settings", "plugin:event|unlisten", {{"event", "poll-tick"}, {"eventId", a}});
  bridge_.emit_to("settings", "poll-tick", Json(nullptr));
  bridge_.window_focus_changed("settings", true);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].handler, 2);

  bridge_.page_reset("settings");
  EXPECT_FALSE(bridge_.is_ready("settings"));
  bridge_.window_focus_changed("settings", true);
  call("settings", "__ready");
  EXPECT_EQ(delivered_.size(), 1u);  // the reloaded page had no listener for it
}

// The message handler is reachable from every frame of a page; only the top frame's bridge
// object holds the call token, so a frame that posts to the handler itself runs nothing.
TEST_F(BridgeTest, MessagesWithoutTheCallTokenAreRefusedBeforeAnythingRuns) {
  const std::string refused = "calls are taken from the top frame of our pages only";
  for (Json token : {Json(), Json(""), Json(42), Json("0123456789abcdef0123456789abcdef"),
                     Json(bridge_.call_token() + "0")}) {
    for (const char* cmd : {"show_settings", "__ready", "plugin:app|version"}) {
      Json msg = {{"cmd", cmd}, {"args", Json::object()}};
      if (!token.is_null()) msg["token"] = token;
      std::pair<bool, Json> out{true, Json("no answer")};
      bridge_.handle_message("settings", kSettingsUrl, msg.dump(), [&](bool ok, const Json& v) {
        out = {ok, v};
      });
      EXPECT_EQ(out, (std::pair<bool, Json>{false, Json(refused)})) << msg.dump();
    }
  }
  EXPECT_TRUE(host_calls_.empty());
  EXPECT_FALSE(bridge_.is_ready("settings"));
  EXPECT_TRUE(call("settings", "show_settings").first);  // with it, the same call runs
}

TEST(BridgeScript, LabelAndTokenCannotBreakOutOfTheScript) {
  std::string s = platform::bridge_script("a\"b</script>\u2028", "tok\"en");
  EXPECT_NE(s.find(R"(label: "a\"b</script>)"), std::string::npos);
  EXPECT_NE(s.find(R"('{"token":"' + "tok\"en" + '",')"), std::string::npos);
  EXPECT_EQ(s.find("__LABEL__"), std::string::npos);
  EXPECT_EQ(s.find("__TOKEN__"), std::string::npos);
}

TEST_F(BridgeTest, EachBridgeHasItsOwnRandomCallToken) {
  fakes::FakeApp other_app;
  Bridge other(other_app, auth_, invoke_, extensions_, sink_);
  EXPECT_EQ(bridge_.call_token().size(), 32u);
  EXPECT_NE(other.call_token(), bridge_.call_token());
  const std::string script = bridge_.page_script("hud");
  EXPECT_NE(script.find(bridge_.call_token()), std::string::npos);
  EXPECT_NE(script.find(R"(label: "hud")"), std::string::npos);
}

// The token is what keeps frames other than the top one from calling. A generator with a fixed
// seed, or one seeded once and copied into a forked child, would give every process the same
// tokens, which any frame could then write into its messages.
TEST_F(BridgeTest, ABridgeInAnotherProcessHasAnotherCallToken) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    Bridge made_there(app_, auth_, invoke_, extensions_, sink_);
    const std::string& token = made_there.call_token();
    const bool sent =
        ::write(pipe_fds[1], token.data(), token.size()) == static_cast<ssize_t>(token.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  Bridge made_here(app_, auth_, invoke_, extensions_, sink_);
  std::string theirs;
  char buf[64];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) theirs.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(theirs.size(), 32u);
  EXPECT_NE(theirs, made_here.call_token());
  EXPECT_NE(theirs, bridge_.call_token());
}

TEST(BridgeScript, CarriesTheValuesAsOneJsonObject) {
  // Values and label are put in as JSON text, each where its own placeholder was, whatever text
  // they hold.
  platform::Json values = {{"origins", {{"api", "__LABEL__\"</script>"}, {"web", "w"}}}};
  std::string s = platform::bridge_script("__VALUES__", "t", values);
  EXPECT_NE(s.find(R"(var values = {"origins":{"api":"__LABEL__\"</script>","web":"w"}};)"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"(label: "__VALUES__",)"), std::string::npos) << s;

  for (const auto& not_an_object : {platform::Json(nullptr), platform::Json::array({1})})
    EXPECT_NE(platform::bridge_script("hud", "t", not_an_object).find("var values = {};"),
              std::string::npos);
}

}  // namespace
