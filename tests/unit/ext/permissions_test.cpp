// The compiled-in command permissions and the check of page calls.
#include "platform/permissions.h"

#include <gtest/gtest.h>

#include <set>
// The authority is built by the host library; compiling its one source here keeps this test on
// the extension library alone.
#include "app/permissions_config.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

using platform::CallOrigin;
using platform::check_call;

// Built on the first call and then shared by the tests, which only read it. Tests that need other
// origins or entries make an authority of their own.
const platform::PermissionAuthority& authority() {
  static const auto auth = velmor::build_permissions(velmor::release_origins());
  return auth;
}

// A call from one of the application's own pages: the leading true marks it as local, and the one
// label fills both of the last two fields.
CallOrigin local_page(std::string label) {
  return CallOrigin{true, "app://localhost/" + label, label, label};
}

// A "plugin:" command passes only with a grant for its exact key, so an unknown plugin and
// "plugin:store", which names no command, are refused. Names without that prefix pass, known or
// not, because the table leaves app_command_check off.
TEST(Permissions, CallsOfEitherPageAreCheckedAgainstTheGrantTable) {
  struct Case {
    const char* command;
    bool allowed;
  } cases[] = {
      {"plugin:window|start_dragging", false},
      {"plugin:window|minimize", false},
      {"plugin:window|set_resizable", false},
      {"plugin:process|exit", false},
      {"plugin:deep-link|register", false},
      {"plugin:shell|execute", false},
      {"plugin:nothing|at_all", false},
      {"plugin:store", false},
      {"plugin:process|restart", true},
      {"plugin:deep-link|get_current", true},
      {"plugin:app|version", true},
      {"plugin:event|listen", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|set_ignore_cursor_events", true},
      {"plugin:updater|download_and_install", true},
      {"show_settings", true},    // host commands need no grant from our pages
      {"no_such_command", true},  // ... and unknown ones go on to the dispatcher's "not found"
  };
  // "created-later" stands for a window that the table does not name. It gets the same answers as
  // the other two because the grants are for the window pattern "*".
  for (const char* label : {"settings", "hud", "created-later"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(label) + " " + c.command);
      auto out = check_call(authority(), c.command, local_page(label));
      EXPECT_EQ(out.allowed, c.allowed);
      if (!c.allowed) {
        // The whole text is compared, for example "Command plugin:process|exit not allowed by
        // ACL", so rewording the refusal breaks this test.
        EXPECT_EQ(out.rejection, std::string("Command ") + c.command + " not allowed by ACL");
      }
    }
  }
}

TEST(Permissions, APageThatNavigatedAwayIsRefusedEverything) {
  // Keeps the labels of the settings window but is no longer local. The labels alone must not earn
  // a grant, and show_settings, which needs none from a local page, is refused as well.
  CallOrigin away{false, "https://elsewhere.example/", "settings", "settings"};
  for (const char* cmd : {"show_settings", "plugin:store|get", "plugin:event|listen"}) {
    auto out = check_call(authority(), cmd, away);
    EXPECT_FALSE(out.allowed) << cmd;
    EXPECT_EQ(out.rejection, std::string("Command ") + cmd + " not allowed by ACL");
  }
}

// Pins the whole table, so adding or removing a grant on purpose means changing the total, the
// count of its group and, for a scoped command, the map of scope numbers.
TEST(Permissions, TableHas134KeysSixScopesAndNothingElse) {
  const auto& a = authority();
  // The sixteen group counts below add up to this total; the manifests number one more than those
  // groups.
  EXPECT_EQ(a.grants.size(), 134u);
  EXPECT_EQ(a.manifests.size(), 17u);
  EXPECT_TRUE(a.denied.empty());
  EXPECT_TRUE(a.global_scopes.empty());
  // Off, which is why the first test lets host commands through without a grant.
  EXPECT_FALSE(a.app_command_check);

  std::map<std::string, int> per_group;
  for (const auto& [key, entries] : a.grants) {
    // Stops the test on a key with no entry, since the lines below read entries[0].
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_TRUE(entries[0].local);
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"*"});
    EXPECT_TRUE(entries[0].webviews.empty());
    auto bar = key.find('|');
    // "plugin:" is 7 characters long. In "plugin:store|get" the bar is at 12, so substr(7, 5)
    // gives "store".
    per_group[key.substr(7, bar - 7)]++;
  }
  // The maps are compared whole, so a group missing from the list fails just as a wrong count
  // does.
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                   {"event", 4},
                                                   {"image", 5},
                                                   {"menu", 22},
                                                   {"path", 8},
                                                   {"resources", 1},
                                                   {"tray", 12},
                                                   {"webview", 4},
                                                   {"window", 41},
                                                   {"autostart", 3},
                                                   {"deep-link", 1},
                                                   {"http", 5},
                                                   {"process", 1},
                                                   {"shell", 1},
                                                   {"store", 14},
                                                   {"updater", 4}}));

  const std::string api = std::string(velmor::kApiOrigin) + "/**";
  // The number is the key into a.scopes. Each of the six commands has a scope of its own, even
  // though the five http ones hold the same pattern.
  const std::map<std::string, int> scoped = {
      {"plugin:shell|open", 1},           {"plugin:http|fetch", 2},
      {"plugin:http|fetch_cancel", 3},    {"plugin:http|fetch_send", 4},
      {"plugin:http|fetch_read_body", 5}, {"plugin:http|fetch_cancel_body", 6}};
  for (const auto& [key, entries] : a.grants) {
    auto it = scoped.find(key);
    // A grant outside the map must carry no scope at all, so a scope attached to another command
    // by mistake shows up here with its key.
    EXPECT_EQ(entries[0].scope, it == scoped.end() ? std::nullopt : std::optional(it->second))
        << key;
  }
  ASSERT_EQ(a.scopes.size(), 6u);
  for (int n = 1; n <= 6; ++n) {
    ASSERT_TRUE(a.scopes.contains(n));
    const auto& s = a.scopes.at(n);
    // Scope 1, for shell open, takes any https host; scopes 2 to 6, for the http commands, take
    // the API origin alone. The nested braces make an array of one object with the single field
    // "url".
    EXPECT_EQ(s.allow, platform::Json::array({{{"url", n == 1 ? std::string("https://**") : api}}}))
        << n;
    EXPECT_EQ(s.deny, platform::Json::array()) << n;
  }
}

TEST(Permissions, ATestBuildsLocalServiceIsInTheFetchAndOpenScopes) {
  const auto auth = velmor::build_permissions({"http://127.0.0.1:4567", "http://127.0.0.1:4568"});
  auto open = check_call(auth, "plugin:shell|open", local_page("settings"));
  ASSERT_TRUE(open.allowed);
  EXPECT_EQ(open.scope.allow, platform::Json::parse(R"([{"url":"https://**"},)"
                                                    R"({"url":"http://127.0.0.1:4568/**"}])"));
  auto fetch = check_call(auth, "plugin:http|fetch", local_page("settings"));
  ASSERT_TRUE(fetch.allowed);
  EXPECT_EQ(fetch.scope.allow, platform::Json::parse(R"([{"url":"http://127.0.0.1:4567/**"}])"));
}

TEST(Permissions, ScopedCommandsReceiveTheirScope) {
  auto fetch = check_call(authority(), "plugin:http|fetch", local_page("settings"));
  ASSERT_TRUE(fetch.allowed);
  // check_call returns the lists themselves, not the scope's number, so the caller needs no second
  // look into the authority.
  EXPECT_EQ(fetch.scope.allow,
            platform::Json::array({{{"url", std::string(velmor::kApiOrigin) + "/**"}}}));
  auto version = check_call(authority(), "plugin:app|version", local_page("hud"));
  // A command granted without a scope gets an empty allow list. That is no refusal: the first test
  // shows that this same command is allowed.
  EXPECT_TRUE(version.scope.allow.empty());
}

// The origin passed in replaces the release one instead of joining it: the allow list has exactly
// one entry, so the release API is out of reach for an authority built this way.
TEST(Permissions, TheFetchScopeFollowsTheApiOriginItIsGiven) {
  auto local = velmor::build_permissions({"http://127.0.0.1:4567", "http://127.0.0.1:4568"});
  auto fetch = check_call(local, "plugin:http|fetch", local_page("settings"));
  ASSERT_TRUE(fetch.allowed);
  EXPECT_EQ(fetch.scope.allow, platform::Json::array({{{"url", "http://127.0.0.1:4567/**"}}}));
}

TEST(Permissions, DeniedEntriesAndGlobalScopesOfAHandMadeAuthority) {
  // Not used by the application's table, but the check must honour them when present.
  platform::PermissionAuthority a;
  a.manifests = {"core:window", "http"};
  // Local pages, any window, no webview patterns, scope 1. Both grants below share it, so what
  // sets them apart comes from the denied and global entries.
  platform::GrantEntry any{true, "", {"*"}, {}, 1};
  a.grants["plugin:window|show"] = {any};
  a.grants["plugin:http|fetch"] = {any};
  // Denies the same key for the hud window alone. The grant for "*" covers that window too, so the
  // entry has an effect only if denial is put before the grant.
  a.denied["plugin:window|show"] = {platform::GrantEntry{true, "", {"hud"}, {}, std::nullopt}};
  a.scopes[1].allow = platform::Json::array({{{"url", "https://a.example/**"}}});
  // Keyed by the plugin's name, not by a command, so it applies to the fetch although scope 1
  // holds no deny list.
  a.global_scopes["http"].deny = platform::Json::array({{{"url", "https://a.example/x"}}});

  EXPECT_FALSE(check_call(a, "plugin:window|show", local_page("hud")).allowed);
  // The denial names another window, so the "*" grant still holds for this one.
  EXPECT_TRUE(check_call(a, "plugin:window|show", local_page("settings")).allowed);
  auto f = check_call(a, "plugin:http|fetch", local_page("settings"));
  // One list comes from each source: the deny entry from the global scope, the allow entry from
  // scope 1. The result has to be the two merged.
  EXPECT_EQ(f.scope.deny.size(), 1u);
  EXPECT_EQ(f.scope.allow.size(), 1u);
  // Passes with a default-made origin and no grant in this authority, so this command is exempt
  // from the table and from the check of where the page is.
  EXPECT_TRUE(check_call(a, platform::kChannelDataCommand, CallOrigin{}).allowed);
}

// A pattern has to cover the whole label: "hud" does not match "hud2", and "s*x" fails because
// "settings" does not end in x. "*" may stand for nothing, while "?" takes one character.
TEST(Permissions, LabelGlobs) {
  EXPECT_TRUE(platform::glob_match("*", ""));
  EXPECT_TRUE(platform::glob_match("set*", "settings"));
  EXPECT_TRUE(platform::glob_match("h?d", "hud"));
  EXPECT_FALSE(platform::glob_match("hud", "hud2"));
  EXPECT_FALSE(platform::glob_match("s*x", "settings"));
}

}  // namespace
