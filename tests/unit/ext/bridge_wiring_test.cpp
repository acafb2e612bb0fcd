// The application's permissions and extensions behind the real page bridge, as the pages call
// them: a store round trip between the two pages, the fetch scope, refused and unavailable keys.
#include <gtest/gtest.h>

#include <fstream>

#include "app/permissions_config.h"  // compiled into this test by permissions_test.cpp
#include "app/service_origins.h"
#include "ext_harness.h"
#include "platform/bridge.h"
#include "platform/ext/http.h"
#include "platform/ext/shell.h"
#include "platform/ext/store.h"
#include "platform/ext/updater.h"

namespace {

using platform::Json;

// The bridge needs somewhere to deliver messages for pages; these tests look only at the answers
// to calls, so deliveries are dropped.
class NoPages : public platform::PageSink {
 public:
  void deliver(std::string_view, std::int64_t, const std::string&) override {}
};

// Puts the application's real permissions and four extensions behind one bridge. bridge_ is
// constructed before the constructor body fills extensions_ and invoke_, so it has to see them by
// reference. It is also declared last, which means it is destroyed before the objects it works
// with.
class WiringTest : public ::testing::Test {
 protected:
  WiringTest() : bridge_(app_, auth_, invoke_, extensions_, pages_) {
    extensions_.push_back(platform::ext::make_store_extension(core_));
    extensions_.push_back(platform::ext::make_http_extension());
    extensions_.push_back(platform::ext::make_updater_extension());
    extensions_.push_back(platform::ext::make_shell_extension(
        [this](const std::string& url) -> platform::Result<void> {
          opened_.push_back(url);
          return {};
        }));
    for (auto& e : extensions_) EXPECT_TRUE(e->init(app_));
    // A small replacement for the command dispatcher that knows a single command; returning false
    // marks any other name as not handled.
    invoke_ = [](platform::AppHandle&, platform::InvokeRequest& req) {
      if (req.command != "show_settings") return false;
      req.resolve(nullptr);
      return true;
    };
  }

  // Sends one message as the page with this label would and returns whether it succeeded, together
  // with the answer.
  std::pair<bool, Json> call(const std::string& label, const std::string& cmd,
                             Json args = Json::object(), std::string url = "") {
    // Starting from a failure with this text means that a call that is never answered fails the
    // expectations instead of passing unnoticed.
    std::pair<bool, Json> out{false, Json("no answer")};
    // By default the message comes from the page's own address; a test passes another url to act
    // as a foreign page under the same label.
    if (url.empty()) url = "app://localhost/" + label;
    // The token is the bridge's own, so the refusals in these tests are not caused by a wrong
    // token.
    Json msg = {{"token", bridge_.call_token()}, {"cmd", cmd}, {"args", std::move(args)}};
    bridge_.handle_message(label, url, msg.dump(), [&](bool ok, const Json& v) { out = {ok, v}; });
    return out;
  }

  ext_test::TempDir tmp_;
  // Built from the path of tmp_, so it must stay declared after it.
  ext_test::App app_{tmp_.path() / "data"};
  platform::PermissionAuthority auth_ = velmor::build_permissions(velmor::release_origins());
  platform::InvokeHandler invoke_;
  std::shared_ptr<platform::StoreCore> core_ = std::make_shared<platform::StoreCore>();
  std::vector<std::unique_ptr<platform::Extension>> extensions_;
  NoPages pages_;
  std::vector<std::string> opened_;  // links the shell handed to the desktop
  platform::Bridge bridge_;
};

TEST_F(WiringTest, StoreRoundTripBetweenThePages) {
  // load answers with a resource id, which later store calls pass back as rid. Each page loads the
  // file itself and uses the id it was given.
  auto hud = call("hud", "plugin:store|load", {{"path", "hud-prefs.json"}});
  ASSERT_TRUE(hud.first) << hud.second;
  Json visibility = {{"power", false}, {"routeMap", true}};
  EXPECT_TRUE(call("hud", "plugin:store|set",
                   {{"rid", hud.second}, {"key", "visibility"}, {"value", visibility}})
                  .first);
  EXPECT_TRUE(call("hud", "plugin:store|save", {{"rid", hud.second}}).first);

  auto settings = call("settings", "plugin:store|load", {{"path", "hud-prefs.json"}});
  ASSERT_TRUE(settings.first);
  // get answers with an array whose first element is the stored value, so the settings page sees
  // what the hud page set.
  EXPECT_EQ(call("settings", "plugin:store|get", {{"rid", settings.second}, {"key", "visibility"}}),
            (std::pair<bool, Json>{true, Json::array({visibility, true})}));
  // Reads the file directly, because the get above could have been served from memory and would
  // not prove that save wrote anything.
  std::ifstream file(tmp_.path() / "data" / "hud-prefs.json");
  EXPECT_EQ(Json::parse(file)["visibility"], visibility);
  EXPECT_EQ(call("hud", "plugin:store|load", {{"path", "../escape.json"}}).second,
            "invalid store file name");
}

TEST_F(WiringTest, FetchScopeAndRefusals) {
  // fetch only creates the request: nothing goes on the network here.
  auto in =
      call("settings", "plugin:http|fetch",
           {{"url", std::string(velmor::kApiOrigin) + "/api/v1/auth/google?platform=desktop"}});
  EXPECT_TRUE(in.first) << in.second;
  // The id that fetch answered with names the pending request, and cancelling it ends the request
  // before it is sent.
  EXPECT_TRUE(call("settings", "plugin:http|fetch_cancel", {{"rid", in.second}}).first);
  // The addresses vary one thing each: a foreign host, http instead of https, the allowed name as
  // user info before the real host evil.example, and the allowed name as the front part of a
  // longer host. A check on the start of the text alone would accept the last two.
  for (const std::string url :
       {"https://evil.example/api/v1/me", "http://api.velmor.app/api/v1/me",
        "https://api.velmor.app@evil.example/", "https://api.velmor.app.evil.example/"}) {
    EXPECT_EQ(call("hud", "plugin:http|fetch", {{"url", url}}),
              (std::pair<bool, Json>{false, "url not allowed on the configured scope: " + url}));
  }
  EXPECT_EQ(call("hud", "plugin:window|start_dragging").second,
            "Command plugin:window|start_dragging not allowed by ACL");
  // The updater's granted calls reach it; the two that it does not offer say so.
  EXPECT_EQ(call("settings", "plugin:updater|download_and_install", {{"rid", 1}}).second,
            "resource id 1 is invalid");
  EXPECT_EQ(call("settings", "plugin:updater|install").second,
            "plugin:updater|install is not available in this build");
  // The settings page may load store files, as the round trip shows, so this refusal comes from
  // the sender's address: a label alone grants nothing.
  EXPECT_EQ(call("settings", "plugin:store|load", {{"path", "auth.json"}}, "https://evil.example/")
                .second,
            "Command plugin:store|load not allowed by ACL");
  EXPECT_TRUE(call("hud", "show_settings").first);
}

// The shell's open gets the application's granted scope ("https://**") through the bridge.
TEST_F(WiringTest, ShellOpenKeepsToItsGrantedScope) {
  const std::string login = std::string(velmor::kWebOrigin) + "/login?desktop=40123";
  EXPECT_EQ(call("settings", "plugin:shell|open", {{"path", login}}),
            (std::pair<bool, Json>{true, nullptr}));
  EXPECT_TRUE(call("hud", "plugin:shell|open", {{"path", "https://any.example/page"}}).first);
  // None of these three schemes is https, so the scope refuses them before the opener is called.
  for (const std::string link : {"http://any.example/", "mailto:rider@example.com", "tel:12"}) {
    EXPECT_EQ(call("settings", "plugin:shell|open", {{"path", link}}),
              (std::pair<bool, Json>{false, "url not allowed on the configured scope"}));
  }
  // The list holds the two accepted links in call order, which also proves that no refused link
  // reached the opener.
  EXPECT_EQ(opened_, (std::vector<std::string>{login, "https://any.example/page"}));
}

}  // namespace
