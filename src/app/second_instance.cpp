/*
 * Turns the deep links of a second launch into scripts and runs them in the settings window, which
 * is shown first so that there is a page to receive them.
 */
#include "app/second_instance.h"

#include "app/windows.h"
#include "commands/settings_window.h"
#include "platform/json.h"

namespace velmor {

namespace {

constexpr std::string_view kPrefix = "velmor://";

}  // namespace

std::vector<std::string> deep_link_scripts(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (const std::string& arg : argv) {
    if (arg.size() < kPrefix.size() || std::string_view(arg).substr(0, kPrefix.size()) != kPrefix) {
      continue;
    }
    out.push_back("window.__handleDeepLink && window.__handleDeepLink(" +
                  platform::script_string_literal(arg) + ")");
  }
  return out;
}

void on_second_instance(platform::AppHandle& app, const std::vector<std::string>& argv,
                        const std::string& /*cwd*/) {
  show_settings_window(app, settings_window_spec());
  for (std::string& script : deep_link_scripts(argv)) {
    if (!app.window(kSettingsWindow)) continue;  // no page to hand it to: the link is lost
    app.eval_script(kSettingsWindow, std::move(script));
  }
}

}  // namespace velmor
