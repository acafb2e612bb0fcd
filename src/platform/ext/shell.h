#pragma once
// The shell extension ("shell"): only "open", which hands a link to the desktop's default handler.
// Main thread.
//
// "open" {path} takes a link of at most kMaxLinkBytes that lies in the command's granted URL
// scope (url_in_scope: on the parsed, normalised URL, as fetch checks its own) and passes the
// open rule below; the desktop gets the normalised link. Anything else is refused without
// opening anything, and the refusal does not quote the link.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app_handle.h"

namespace platform::ext {

// The default open rule: "mailto:", "tel:", "http://" or "https://", then at least one word
// character (letter, digit or underscore; any non-ASCII byte counts as a letter), then at least
// one more character. Control characters anywhere refuse the link.
bool open_rule_allows(std::string_view url);

// Longest link "open" hands on. Real links (a sign-in page with its query) are far shorter; the cap
// keeps a page from passing the desktop's handler an unbounded command line.
inline constexpr std::size_t kMaxLinkBytes = 8192;

// Opens `url` with the default handler of its scheme; an error text on failure.
using UriLauncher = std::function<Result<void>(const std::string& url)>;
Result<void> launch_default_for_uri(const std::string& url);  // GIO

std::unique_ptr<Extension> make_shell_extension(UriLauncher launcher = launch_default_for_uri);

}  // namespace platform::ext
