/*
 * Covers the tray menu at its two points: the entry list built from a map of group states, and the
 * reaction to a click, given the clicked item's id. The list tests compare plain data and need no
 * app. The event tests share a fixture with a recording app and check items whose state the test
 * sets; they send an id and then read what the app recorded as events, created windows and exit
 * code. The exit code stays at -1 until "quit" sets it to 0.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include "recording_app.h"

namespace {

using Kind = platform::TrayMenuEntry::Kind;
using testing_support::RecordingApp;

TEST(TrayMenuEntries, SixteenEntriesInMenuOrder) {
  struct Row {
    Kind kind;
    const char* id;
    const char* label;
    bool enabled;
  };
  const Row expected[] = {
      {Kind::Check, "power", "Power", true},
      {Kind::Check, "totalTime", "Total Time", true},
      {Kind::Check, "intervals", "Intervals", true},
      {Kind::Check, "misc", "Heart rate / Energy / Cadence", true},
      {Kind::Check, "messages", "Messages", true},
      {Kind::Check, "rideGraph", "Ride Graph", true},
      {Kind::Separator, "", "", true},
      {Kind::Item, "route_header", "Route rides", false},
      {Kind::Check, "gradient", "Gradient", true},
      {Kind::Check, "distance", "Distance", true},
      {Kind::Check, "segment", "Segment", true},
      {Kind::Check, "routeMap", "Route Map", true},
      {Kind::Check, "elevationProfile", "Elevation Profile", true},
      {Kind::Separator, "", "", true},
      {Kind::Item, "settings", "Settings", true},
      {Kind::Item, "quit", "Quit Velmor", true},
  };
  const auto entries = velmor::tray_menu_entries({});
  // An assert rather than an expect, because the loop below indexes expected by the position in
  // entries and would read past its end if the sizes differed.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(entries[i].kind, expected[i].kind);
    EXPECT_EQ(entries[i].id, expected[i].id);
    EXPECT_EQ(entries[i].label, expected[i].label);
    EXPECT_EQ(entries[i].enabled, expected[i].enabled);
    // A group absent from the states is checked.
    if (entries[i].kind == Kind::Check) {
      EXPECT_TRUE(entries[i].checked);
    }
  }
}

TEST(TrayMenuEntries, CheckMarksFollowTheStates) {
  const auto entries =
      velmor::tray_menu_entries({{"power", false}, {"routeMap", false}, {"misc", true}});
  for (const auto& e : entries) {
    // Separators and plain items carry no check mark to test; without this skip, "settings" and
    // "quit" would be expected to be checked.
    if (e.kind != Kind::Check) continue;
    // "misc" is given as true and "gradient" is not given, so both must be checked; "power" and
    // "routeMap" are given as false and make this expression false.
    EXPECT_EQ(e.checked, e.id != "power" && e.id != "routeMap") << e.id;
  }
}

// A check item whose state the test sets, as the menu does before the event arrives.
class FakeCheckItem : public platform::TrayMenuItem {
 public:
  // In state(state) the outer name is the member and the inner one the parameter, which hides the
  // member here.
  FakeCheckItem(std::string id, std::optional<bool> state) : id_(std::move(id)), state(state) {}
  const std::string& id() const override { return id_; }
  std::optional<bool> checked() const override { return state; }
  void set_title(std::string_view) override {}
  std::string id_;
  // Public so that a test can change it between events; nullopt stands for a state that cannot be
  // read.
  std::optional<bool> state;
};

// Every item sits in two maps through one shared object: the handler reads it from items_, and the
// test changes it through fakes_, which keeps the concrete type. Only "power" and "routeMap" get
// an item, so "totalTime" is a group without one.
struct TrayMenuEventTest : ::testing::Test {
  TrayMenuEventTest() {
    for (const char* id : {"power", "routeMap"}) {
      auto item = std::make_shared<FakeCheckItem>(id, true);
      fakes_[id] = item;
      items_[id] = item;
    }
  }
  RecordingApp app_;
  velmor::HudCheckItems items_;
  std::map<std::string, std::shared_ptr<FakeCheckItem>> fakes_;
};

TEST_F(TrayMenuEventTest, CheckItemSendsItsNewStateToTheHud) {
  // The state is set before the event because the handler sends the state as it reads it, without
  // inverting it: false here must arrive as "visible":false.
  fakes_["power"]->state = false;
  velmor::on_tray_menu_event(app_, items_, "power");
  fakes_["power"]->state = true;
  velmor::on_tray_menu_event(app_, items_, "power");
  fakes_["routeMap"]->state = false;
  velmor::on_tray_menu_event(app_, items_, "routeMap");

  ASSERT_EQ(app_.events().size(), 3u);
  for (const auto& e : app_.events()) {
    EXPECT_EQ(e.label, "hud");
    EXPECT_EQ(e.event, "hud-visibility-toggle");
  }
  EXPECT_EQ(platform::to_wire(app_.events()[0].payload), R"({"group":"power","visible":false})");
  EXPECT_EQ(platform::to_wire(app_.events()[1].payload), R"({"group":"power","visible":true})");
  EXPECT_EQ(platform::to_wire(app_.events()[2].payload), R"({"group":"routeMap","visible":false})");
  EXPECT_EQ(app_.exit_code_, -1);
}

TEST_F(TrayMenuEventTest, UnreadableStateAndOtherIdsDoNothing) {
  fakes_["power"]->state = std::nullopt;
  // "power" has an item but no readable state. "Power" and "quit " differ from real ids by case
  // and a trailing blank, so they show that ids are compared exactly.
  for (const char* id : {"power", "route_header", "Power", "quit ", "", "totalTime"}) {
    velmor::on_tray_menu_event(app_, items_, id);
  }
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(app_.created.empty());
  EXPECT_EQ(app_.exit_code_, -1);
}

TEST_F(TrayMenuEventTest, QuitExitsWithZero) {
  velmor::on_tray_menu_event(app_, items_, "quit");
  EXPECT_EQ(app_.exit_code_, 0);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(TrayMenuEventTest, SettingsShowsAndFocusesTheSettingsWindow) {
  auto& settings = app_.add_window("settings", /*visible=*/false);
  velmor::on_tray_menu_event(app_, items_, "settings");
  // Comparing the whole list also fixes the order: show first, then focus, and no other recorded
  // call.
  EXPECT_EQ(settings.calls, (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(app_.created.empty());
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
