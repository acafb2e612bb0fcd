#include "lib/second_instance.h"

#include "commands/settings_window.h"
#include "lib/windows.h"
#include "platform/json.h"

namespace velmor {

namespace {

constexpr std::string_view kPrefix = "velmor://";

// JSON text of `s` as a string, safe inside a script: U+2028 and U+2029 are line terminators in
// older script engines, so they are escaped too.
std::string script_string_literal(const std::string& s) {
  const std::string json = platform::to_wire(platform::Json(s));
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += json[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> deep_link_scripts(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (const std::string& arg : argv) {
    if (arg.size() < kPrefix.size() || std::string_view(arg).substr(0, kPrefix.size()) != kPrefix) {
      continue;
    }
    out.push_back("window.__handleDeepLink && window.__handleDeepLink(" +
                  script_string_literal(arg) + ")");
  }
  return out;
}

void on_second_instance(platform::AppHandle& app, const std::vector<std::string>& argv,
                        const std::string& /*cwd*/) {
  show_settings_window(app);
  for (std::string& script : deep_link_scripts(argv)) {
    if (!app.window(kSettingsWindow)) continue;  // no page to hand it to: the link is lost
    app.eval_script(kSettingsWindow, std::move(script));
  }
}

}  // namespace velmor
