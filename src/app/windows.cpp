/*
 * Fills in the build specs of the two windows; nothing is created here, and fields not set keep
 * the defaults of platform::WindowSpec.
 */
#include "app/windows.h"

namespace velmor {

platform::WindowSpec hud_window_spec() {
  platform::WindowSpec spec;
  spec.label = kHudWindow;
  spec.path = "/hud";
  spec.title = "Velmor HUD";
  spec.width = 1920;
  spec.height = 1080;
  // Starts hidden because show_hud sizes and places the window before showing it.
  spec.visible = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.popup = true;
  spec.focusable = false;
  return spec;
}

platform::WindowSpec settings_window_spec() {
  platform::WindowSpec spec;
  spec.label = kSettingsWindow;
  spec.path = "/settings";
  spec.title = "Velmor \u2014 Settings";
  spec.width = 440;
  spec.height = 560;
  spec.resizable = false;
  spec.center = true;
  return spec;
}

}  // namespace velmor
