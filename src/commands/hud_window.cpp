/*
 * Picks a monitor, derives the HUD rectangle from it and applies that to a window looked up by
 * label on each call, so no handle is kept.
 */
#include "commands/hud_window.h"

namespace velmor {

std::optional<platform::Rect> hud_geometry(const std::vector<platform::MonitorInfo>& monitors) {
  if (monitors.empty()) return std::nullopt;
  const platform::MonitorInfo* m = &monitors.front();
  for (const platform::MonitorInfo& candidate : monitors) {
    if (candidate.primary) {
      m = &candidate;
      break;
    }
  }
  const platform::Rect& g = m->geometry;
  const bool has_work_area = m->work_area.width > 0 && m->work_area.height > 0;
  // For a monitor at y 0 with height 1080 and a work area starting at y 32, top is 32 and the
  // height is 0 + 1080 - 32 = 1048.
  const double top = has_work_area ? m->work_area.y : g.y;
  // Monitor values are logical already (physical / scale), so the work-area top is subtracted
  // from the monitor's bottom edge as is.
  return platform::Rect{g.x, top, g.width, g.y + g.height - top};
}

void show_hud(platform::AppHandle& app, std::string_view label) {
  platform::WindowHandle* w = app.window(label);
  if (!w) return;
  // Without a monitor the window keeps its size and position but is still shown.
  if (std::optional<platform::Rect> r = hud_geometry(app.monitors())) {
    w->set_size(r->width, r->height);
    w->set_position(r->x, r->y);
  }
  w->set_ignore_cursor_events(true);
  w->show();
}

void hide_hud(platform::AppHandle& app, std::string_view label) {
  if (platform::WindowHandle* w = app.window(label)) w->hide();
}

}  // namespace velmor
