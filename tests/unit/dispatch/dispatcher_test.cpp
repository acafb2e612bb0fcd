// The command dispatcher: name matching, the argument rules per key, and how a call is answered.
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_app.h"

namespace {

using platform::Json;

// Records the windows that bodies ask for; "settings" is created like the real application would.
class WindowRecordingApp : public fakes::FakeApp {
 public:
  class Window : public platform::WindowHandle {
   public:
    explicit Window(std::string label) : label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    void show() override { ++shows; }
    void hide() override {}
    void set_focus() override { ++focuses; }
    // hide() does nothing here, so a window that has been shown once counts as visible from then
    // on.
    bool is_visible() const override { return shows > 0; }
    void set_position(double, double) override {}
    void set_size(double, double) override {}
    void set_always_on_top(bool) override {}
    void set_ignore_cursor_events(bool) override {}
    void on_event(std::function<void(platform::WindowEvent&)>) override {}
    int shows = 0, focuses = 0;

   private:
    std::string label_;
  };

  WindowRecordingApp() : fakes::FakeApp(1) {}
  platform::WindowHandle* window(std::string_view label) override {
    // The pointer refers to the window inside the optional, so it stays valid only until
    // create_window replaces that window.
    return window_ && window_->label() == label ? &*window_ : nullptr;
  }
  // Holds one window at a time: emplace destroys the previous one, and pointers to it must not be
  // used afterwards. The list in built keeps growing, so its size tells how many windows were
  // asked for.
  platform::WindowHandle* create_window(const platform::WindowSpec& wanted) override {
    built.push_back(wanted);
    window_.emplace(wanted.label);
    return &*window_;
  }
  std::vector<platform::WindowSpec> built;

 private:
  std::optional<Window> window_;
};

// The counter goes up for both kinds of answer, so a command that answers twice shows up as 2,
// which the two optionals alone could not tell.
struct Answer {
  bool handled = false;
  std::optional<Json> resolved;
  std::optional<Json> rejected;
  int answers = 0;
};

// Runs one command through the handler and collects its answer. The answer must arrive before
// invoke_handler returns, because the callbacks hold a reference to the local Answer.
Answer call(platform::AppHandle& app, const std::string& command, const std::string& args_text) {
  Answer a;
  platform::InvokeRequest req;
  req.command = command;
  // Parsed as the bridge parses page text, so 3000.0 and 3e3 stay floats.
  EXPECT_TRUE(platform::parse_json(args_text, req.args)) << args_text;
  req.window_label = "settings";
  req.resolve = [&](Json v) {
    a.resolved = std::move(v);
    ++a.answers;
  };
  req.reject = [&](Json v) {
    a.rejected = std::move(v);
    ++a.answers;
  };
  a.handled = velmor::invoke_handler(app, req);
  return a;
}

// Looks a command up by its exact name. A missing name marks the test as failed but does not stop
// it, so the function still has to return a reference, and the static empty definition outlives
// the call.
const velmor::CommandDef& def_of(std::string_view name) {
  for (const auto& s : velmor::command_table()) {
    if (s.name == name) return s;
  }
  ADD_FAILURE() << "no command " << name;
  static const velmor::CommandDef none{};
  return none;
}

// Vector equality makes this strict on names, number and order: adding, dropping or moving a
// command in the table means changing this list as well.
TEST(CommandTable, HoldsExactlyTheTenCommandsInOrder) {
  std::vector<std::string> names;
  for (const auto& s : velmor::command_table()) names.emplace_back(s.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"show_hud", "hide_hud", "show_settings", "start_poll_timer",
                                      "stop_poll_timer", "prevent_sleep", "allow_sleep",
                                      "connect_ws", "disconnect_ws", "start_oauth_loopback"}));
}

// The argument rules, independent of whether a body is wired yet: "" means the arguments are
// taken, anything else is the exact rejection text.
TEST(CommandArgs, RulesPerKey) {
  constexpr const char* kU64 =
      "invalid args `intervalMs` for command `start_poll_timer`: expected an unsigned 64-bit "
      "integer";
  // The command name appears twice in the full text: once in the general prefix and once in the
  // reason for a missing key. A null argument value gives the same text as an empty object.
  constexpr const char* kNoInterval =
      "invalid args `intervalMs` for command `start_poll_timer`: command start_poll_timer missing "
      "required key intervalMs";
  constexpr const char* kU16 =
      "invalid args `port` for command `connect_ws`: expected an unsigned 16-bit integer";
  // The rows sit on the edges of each type. 18446744073709551615 is the largest unsigned 64-bit
  // value and is taken, and one more is refused; for the port, 65535 is taken and 65536 refused.
  // 3000.0 and 3e3 equal 3000 but are floats, so they are refused, while -0 passes as an integer.
  // Unknown keys are ignored, and a command without arguments accepts even an array.
  struct Case {
    const char* command;
    const char* args;
    std::string rejection;
  } cases[] = {
      {"start_poll_timer", R"({"intervalMs": 3000})", ""},
      {"start_poll_timer", R"({"intervalMs": 0})", ""},
      {"start_poll_timer", R"({"intervalMs": 18446744073709551615})", ""},
      {"start_poll_timer", R"({"intervalMs": -0})", ""},
      {"start_poll_timer", R"({"intervalMs": 3000, "extra": "x"})", ""},
      {"start_poll_timer", R"({"intervalMs": 3000.0})", kU64},
      {"start_poll_timer", R"({"intervalMs": 3e3})", kU64},
      {"start_poll_timer", R"({"intervalMs": 1.5})", kU64},
      {"start_poll_timer", R"({"intervalMs": -1})", kU64},
      {"start_poll_timer", R"({"intervalMs": 18446744073709551616})", kU64},
      {"start_poll_timer", R"({"intervalMs": "3000"})", kU64},
      {"start_poll_timer", R"({"intervalMs": null})", kU64},
      {"start_poll_timer", R"({"intervalMs": true})", kU64},
      {"start_poll_timer", R"({})", kNoInterval},
      {"start_poll_timer", R"({"intervalms": 3000})", kNoInterval},
      {"start_poll_timer", R"(null)", kNoInterval},
      {"connect_ws", R"({"ip": "192.168.1.20", "port": 8765, "code": "1234"})", ""},
      {"connect_ws", R"({"ip": "", "port": 0, "code": ""})", ""},
      {"connect_ws", R"({"ip": "h", "port": 65535, "code": "c"})", ""},
      {"connect_ws", R"({"ip": "h", "port": 65536, "code": "c"})", kU16},
      {"connect_ws", R"({"ip": "h", "port": -1, "code": "c"})", kU16},
      {"connect_ws", R"({"ip": "h", "port": 8765.0, "code": "c"})", kU16},
      {"connect_ws", R"({"ip": "h", "port": "8765", "code": "c"})", kU16},
      {"connect_ws", R"({"ip": "h", "port": 8765})",
       "invalid args `code` for command `connect_ws`: command connect_ws missing required key "
       "code"},
      {"connect_ws", R"({"ip": "h", "port": 8765, "code": 1234})",
       "invalid args `code` for command `connect_ws`: expected a string"},
      {"connect_ws", R"({"ip": 10, "port": 8765, "code": "c"})",
       "invalid args `ip` for command `connect_ws`: expected a string"},
      // Keys are taken in order: the first one that fails is reported.
      {"connect_ws", R"({"port": 99999})",
       "invalid args `ip` for command `connect_ws`: command connect_ws missing required key ip"},
      {"connect_ws", R"({"ip": "h", "port": 99999})", kU16},
      {"stop_poll_timer", R"({"intervalMs": "ignored"})", ""},
      {"show_settings", R"([1, 2])", ""},
  };
  for (const Case& c : cases) {
    platform::Json args;
    ASSERT_TRUE(platform::parse_json(c.args, args)) << c.args;
    // Only the argument step runs here, so rows with valid intervals start no timer and rows with
    // valid addresses open no connection.
    auto taken = velmor::parse_command_args(def_of(c.command), args);
    std::string got = taken ? "" : taken.error().message;
    EXPECT_EQ(got, c.rejection) << c.command << " " << c.args;
  }
}

TEST(CommandArgs, TakesTheValues) {
  platform::Json args;
  ASSERT_TRUE(platform::parse_json(
      R"({"ip": "10.0.0.7", "port": 65535, "code": "k\u00e9y", "intervalMs": 5})", args));
  auto taken = velmor::parse_command_args(def_of("connect_ws"), args);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->ip, "10.0.0.7");
  EXPECT_EQ(taken->port, 65535);
  EXPECT_EQ(taken->code, "k\xC3\xA9y");

  ASSERT_TRUE(platform::parse_json(R"({"intervalMs": 18446744073709551615})", args));
  auto poll = velmor::parse_command_args(def_of("start_poll_timer"), args);
  ASSERT_TRUE(poll);
  // This value shows that the number never passes through a double, which cannot hold it exactly
  // and would round it up to 2 to the power of 64.
  EXPECT_EQ(poll->interval_ms, 18446744073709551615ull);
}

// A pairing code that lands in the wrong field must not end up in an error text. The check looks
// only for the last digits, so a message that quotes just the tail of the value fails as well.
TEST(CommandArgs, RejectionNeverEchoesTheValue) {
  platform::Json args;
  ASSERT_TRUE(platform::parse_json(
      R"({"ip": "h", "port": "secret-pairing-code-4711", "code": "c"})", args));
  auto taken = velmor::parse_command_args(def_of("connect_ws"), args);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message.find("4711"), std::string::npos);
}

TEST(InvokeHandler, UnknownNamesAreLeftToTheFrameworkUnanswered) {
  WindowRecordingApp app;
  // Each name is a near miss of a real command, a plugin command or empty. Matching is exact, with
  // no trimming and no case folding.
  for (const char* name : {"SHOW_SETTINGS", "Show_settings", "show_settings ", " show_settings",
                           "show_setting", "show_settings\n", "plugin:store|get", ""}) {
    Answer a = call(app, name, "{}");
    EXPECT_FALSE(a.handled) << '"' << name << '"';
    // Returning false leaves the answer to the framework, so answering here as well would give the
    // page two answers for one call.
    EXPECT_EQ(a.answers, 0) << '"' << name << '"';
  }
  EXPECT_TRUE(app.built.empty());
}

TEST(InvokeHandler, ShowSettingsOpensTheWindowAndAnswersNull) {
  WindowRecordingApp app;
  Answer a = call(app, "show_settings", R"({"ignored": 1})");
  EXPECT_TRUE(a.handled);
  EXPECT_EQ(a.answers, 1);
  ASSERT_TRUE(a.resolved);
  // A command without a result still resolves, with null, so the page's call completes.
  EXPECT_TRUE(a.resolved->is_null());
  ASSERT_EQ(app.built.size(), 1u);
  EXPECT_EQ(app.built[0].label, "settings");

  // A second call shows and focuses the same window instead of building another.
  Answer again = call(app, "show_settings", "{}");
  ASSERT_TRUE(again.resolved);
  // create_window adds to built on each call, so a size of 1 proves that the second call found the
  // existing window through window().
  EXPECT_EQ(app.built.size(), 1u);
}

TEST(InvokeHandler, BadArgumentsRejectWithoutRunningTheBody) {
  WindowRecordingApp app;
  Answer a = call(app, "start_poll_timer", R"({"intervalMs": 3e3})");
  // The name was recognised, so the call counts as handled even though its arguments were refused;
  // the rejection is its one answer.
  EXPECT_TRUE(a.handled);
  EXPECT_EQ(a.answers, 1);
  EXPECT_FALSE(a.resolved);
  ASSERT_TRUE(a.rejected);
  EXPECT_EQ(*a.rejected,
            Json("invalid args `intervalMs` for command `start_poll_timer`: expected an unsigned "
                 "64-bit integer"));
}

// Commands whose bodies are not in this build answer a rejection, never a fake success, and only
// once their arguments have been taken.
TEST(InvokeHandler, CommandsWithoutABodyAreNotAvailable) {
  WindowRecordingApp app;
  // One object holds the keys of all commands that take arguments. As unknown keys are ignored, it
  // is valid for every command, so a rejection below cannot come from the arguments.
  const std::string valid_args = R"({"intervalMs": 3000, "ip": "h", "port": 1, "code": "c"})";
  for (const auto& def : velmor::command_table()) {
    // Commands that have a body are skipped, since calling them would run it. When a command gains
    // a body it drops out of this loop without a change here.
    if (def.body) continue;
    std::string name(def.name);
    Answer a = call(app, name, valid_args);
    EXPECT_TRUE(a.handled) << name;
    EXPECT_EQ(a.answers, 1) << name;
    ASSERT_TRUE(a.rejected) << name;
    EXPECT_EQ(*a.rejected, Json(name + " is not available in this build"));
  }
}

}  // namespace
