/*
 * Checks where the HUD window is placed and which requests showing and hiding it make. The
 * geometry tests feed monitor lists straight to hud_geometry and compare the logical rectangle it
 * returns. The command tests run show_hud and hide_hud against a RecordingApp and compare the
 * window's recorded calls, where the order matters as much as the set.
 */
#include "commands/hud_window.h"

#include <gtest/gtest.h>

#include "recording_app.h"

namespace {

using platform::MonitorInfo;
using platform::Rect;
using testing_support::RecordingApp;

// A monitor given as the system reports it (physical pixels, work-area top, scale), turned into the
// logical values the framework hands over.
MonitorInfo monitor(double X, double Y, double W, double H, double work_top, double s,
                    bool primary) {
  MonitorInfo m;
  m.geometry = {X / s, Y / s, W / s, H / s};
  // The height runs from the work-area top to the monitor's bottom edge, so only space taken at
  // the top shortens it. For 2560x1440 at scale 1.25 with a 48 px dock, the top is 48 / 1.25 =
  // 38.4 and the height (1440 + 0 - 48) / 1.25 = 1113.6.
  m.work_area = {X / s, work_top / s, W / s, (H + Y - work_top) / s};
  m.scale_factor = s;
  m.primary = primary;
  return m;
}

// The primary monitor wins wherever it stands in the list, and the first one is used only when
// none is primary. With an offset, the monitor's own top counts: at Y 100, height 1024 and work
// top 130, the height is 1024 + 100 - 130 = 994.
TEST(HudGeometry, PrimaryMonitorFromTheWorkAreaTopDown) {
  struct Case {
    const char* name;
    std::vector<MonitorInfo> monitors;
    Rect expected;
  };
  const Case cases[] = {
      {"scale 1.25, taskbar at the bottom",
       {monitor(0, 0, 2560, 1440, 0, 1.25, true)},
       {0, 0, 2048, 1152}},
      {"scale 1.25, 48 px dock at the top",
       {monitor(0, 0, 2560, 1440, 48, 1.25, true)},
       {0, 38.4, 2048, 1113.6}},
      {"second monitor at negative coordinates listed first",
       {monitor(-1920, -200, 1920, 1080, -200, 1, false), monitor(0, 0, 2560, 1440, 0, 1, true)},
       {0, 0, 2560, 1440}},
      {"primary at an offset with a top dock",
       {monitor(0, 0, 1920, 1080, 0, 1, false), monitor(1920, 100, 1280, 1024, 130, 1, true)},
       {1920, 130, 1280, 994}},
      {"no primary: the first listed",
       {monitor(-1920, -200, 1920, 1080, -170, 1, false), monitor(0, 0, 2560, 1440, 0, 1, false)},
       {-1920, -170, 1920, 1050}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Rect> r = velmor::hud_geometry(c.monitors);
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(r->x, c.expected.x);
    EXPECT_DOUBLE_EQ(r->y, c.expected.y);
    EXPECT_DOUBLE_EQ(r->width, c.expected.width);
    EXPECT_DOUBLE_EQ(r->height, c.expected.height);
  }
}

TEST(HudGeometry, NoMonitorOrNoWorkArea) {
  EXPECT_FALSE(velmor::hud_geometry({}).has_value());
  // A work area the system could not report counts as the monitor's own top.
  MonitorInfo m = monitor(0, 0, 1920, 1080, 0, 1, true);
  // An all-zero work area must not give a window of zero height; the full 1080 of the monitor is
  // expected instead.
  m.work_area = {};
  EXPECT_EQ(velmor::hud_geometry({m}), (Rect{0, 0, 1920, 1080}));
}

TEST(HudWindowCommands, ShowPlacesThenMakesClickThroughThenShows) {
  RecordingApp app;
  app.monitor_list = {monitor(0, 0, 2560, 1440, 48, 1.25, true)};
  auto& hud = app.add_window("hud");
  velmor::show_hud(app, "hud");
  velmor::show_hud(app, "hud");
  // Placement and click-through come before show, so the window never appears at an old place or
  // catches the mouse on the way.
  const std::vector<std::string> once = {"size", "position", "click_through", "show"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(hud.calls, twice);  // no focus request, same placement each time
  EXPECT_DOUBLE_EQ(hud.size.first, 2048);
  EXPECT_DOUBLE_EQ(hud.size.second, 1113.6);
  EXPECT_DOUBLE_EQ(hud.position.second, 38.4);
  EXPECT_EQ(app.windows.size(), 1u);

  hud.calls.clear();
  velmor::hide_hud(app, "hud");
  velmor::hide_hud(app, "hud");
  EXPECT_EQ(hud.calls, (std::vector<std::string>{"hide", "hide"}));
}

TEST(HudWindowCommands, WithoutMonitorsStillClickThroughAndShown) {
  RecordingApp app;
  auto& hud = app.add_window("hud");
  velmor::show_hud(app, "hud");
  // Without a geometry the size and position requests are left out, but the rest of the sequence
  // stays.
  EXPECT_EQ(hud.calls, (std::vector<std::string>{"click_through", "show"}));
}

TEST(HudWindowCommands, WithoutHudWindowNothingHappens) {
  RecordingApp app;
  app.monitor_list = {monitor(0, 0, 1920, 1080, 0, 1, true)};
  auto& settings = app.add_window("settings");
  velmor::show_hud(app, "hud");
  velmor::hide_hud(app, "hud");
  // The window is looked up before the monitors are queried, so a missing HUD costs no query, and
  // it is not created on demand either.
  EXPECT_EQ(app.monitor_queries, 0);
  EXPECT_TRUE(settings.calls.empty());
  EXPECT_TRUE(app.created.empty());
}

}  // namespace
