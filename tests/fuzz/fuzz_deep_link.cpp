// Arguments of a second launch (NUL-separated here) as they become scripts for the settings page:
// one script per "velmor://" argument, each the fixed call around one JSON string literal that
// decodes to the argument (invalid UTF-8 replaced) and cannot end early.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/second_instance.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const auto nul = rest.find('\0');
    argv.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  std::vector<std::string> links;
  for (const auto& a : argv)
    if (a.starts_with("velmor://")) links.push_back(a);

  const auto scripts = velmor::deep_link_scripts(argv);
  if (scripts.size() != links.size()) std::abort();
  constexpr std::string_view kHead = "window.__handleDeepLink && window.__handleDeepLink(";
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    std::string_view s = scripts[i];
    if (!s.starts_with(kHead) || !s.ends_with(")")) std::abort();
    s = s.substr(kHead.size(), s.size() - kHead.size() - 1);
    // No line terminator of any script engine inside the literal.
    if (s.find_first_of("\n\r") != std::string_view::npos ||
        s.find("\xe2\x80\xa8") != std::string_view::npos ||
        s.find("\xe2\x80\xa9") != std::string_view::npos)
      std::abort();
    platform::Json literal;
    if (!platform::parse_json(s, literal) || !literal.is_string()) std::abort();
    // What the page's function receives is the link, with invalid UTF-8 replaced.
    platform::Json expected;
    if (!platform::parse_json(platform::to_wire(platform::Json(links[i])), expected) ||
        literal != expected)
      std::abort();
  }
  return 0;
}
