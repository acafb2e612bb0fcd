/*
 * Checks how links on a second instance's command line reach the running app. deep_link_scripts
 * turns the arguments into one script per link, and is tested alone for which arguments count and
 * how they are quoted. on_second_instance is then run on a RecordingApp to see that the settings
 * window is shown and focused and gets those scripts in argument order.
 */
#include "app/second_instance.h"

#include <gtest/gtest.h>

#include "recording_app.h"

namespace {

using testing_support::RecordingApp;

// Builds the expected script. The literal brings its own quotes, and the "&&" guard makes the
// script do nothing on a page that has not defined the handler.
std::string script_for(const std::string& json_literal) {
  return "window.__handleDeepLink && window.__handleDeepLink(" + json_literal + ")";
}

TEST(DeepLinkScripts, PrefixExactAndOrderKept) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      {"program path only", {"velmor"}, {}},
      {"option then two links",
       {"velmor", "--flag", "velmor://auth/callback?error=waitlist", "velmor://x"},
       {script_for(R"("velmor://auth/callback?error=waitlist")"), script_for(R"("velmor://x")")}},
      {"capitals and too short are not links",
       {"p", "VELMOR://auth", "Velmor://a", "velmor:/"},
       {}},
      {"prefix alone is a link", {"p", "velmor://"}, {script_for(R"("velmor://")")}},
      {"prefix later in the text is not", {"p", " velmor://a", "x-velmor://a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velmor::deep_link_scripts(c.argv), c.scripts);
  }
}

TEST(DeepLinkScripts, LiteralCannotBreakOut) {
  struct Case {
    const char* name;
    std::string arg;
    std::string literal;
  };
  const Case cases[] = {
      {"quote and backslash", "velmor://a\"b\\c", R"("velmor://a\"b\\c")"},
      {"close and inject", "velmor://\");alert(1);(\"", R"("velmor://\");alert(1);(\"")"},
      {"newline and control", "velmor://a\nb\r\x01", R"("velmor://a\nb\r\u0001")"},
      {"line and paragraph separators", "velmor://a\u2028b\u2029c",
       R"("velmor://a\u2028b\u2029c")"},
      {"invalid UTF-8 replaced",
       "velmor://a\xff\xfe"
       "b\xE2\x80",
       "\"velmor://a\uFFFD\uFFFDb\uFFFD\""},
      {"valid UTF-8 unchanged", "velmor://caf\u00e9/\u2603", "\"velmor://caf\u00e9/\u2603\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velmor::deep_link_scripts({"p", c.arg}),
              std::vector<std::string>{script_for(c.literal)});
  }
}

TEST(SecondInstance, ShowsSettingsThenHandsLinksInOrder) {
  RecordingApp app;
  auto& settings = app.add_window("settings", /*visible=*/false);
  velmor::on_second_instance(app, {"velmor", "--x", "velmor://one", "velmor://two"}, "/");
  // The window starts hidden, and one show and one focus serve both links.
  EXPECT_EQ(settings.calls, (std::vector<std::string>{"show", "focus"}));
  ASSERT_EQ(app.scripts.size(), 2u);
  EXPECT_EQ(app.scripts[0],
            std::make_pair(std::string("settings"), script_for(R"("velmor://one")")));
  EXPECT_EQ(app.scripts[1],
            std::make_pair(std::string("settings"), script_for(R"("velmor://two")")));
}

TEST(SecondInstance, NoLinkOnlyShowsAndNoWindowDropsTheLinks) {
  RecordingApp app;
  auto& settings = app.add_window("settings", /*visible=*/true);
  velmor::on_second_instance(app, {"velmor"}, "somewhere");
  // A window that is already visible is still shown and focused, so starting the program again
  // brings it forward.
  EXPECT_EQ(settings.calls, (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(app.scripts.empty());

  RecordingApp broken;
  broken.fail_create = true;  // the settings window cannot be built
  velmor::on_second_instance(broken, {"velmor", "velmor://lost"}, "/");
  // One attempt to build the window is made; when it fails, the link is dropped and no script is
  // evaluated.
  EXPECT_EQ(broken.created.size(), 1u);
  EXPECT_TRUE(broken.scripts.empty());
}

}  // namespace
