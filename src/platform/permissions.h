#pragma once
// Command permissions: the compiled-in authority the page bridge consults on every page call.
// Built once at start-up, read-only afterwards (safe to read from any thread).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace platform {

struct GrantEntry {
  bool local = true;                  // origin kind: our own embedded pages
  std::string remote_url_pattern;     // for remote entries only
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of webview labels
  std::optional<int> scope;           // scope number
};

struct ScopeLists {
  Json allow = Json::array();
  Json deny = Json::array();
};

struct PermissionAuthority {
  std::vector<std::string> manifests;                     // extension keys
  std::map<std::string, std::vector<GrantEntry>> grants;  // command key -> entries
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<int, ScopeLists> scopes;
  std::map<std::string, ScopeLists> global_scopes;  // extension key -> lists
  bool app_command_check = false;
};

struct CallOrigin {
  bool local = false;  // the page is served from our embedded assets (our URI scheme)
  std::string url;     // the page's address
  std::string window_label;
  std::string webview_label;
};

struct CheckOutcome {
  bool allowed = false;
  std::string rejection;  // "Command <key> not allowed by ACL" when refused
  ScopeLists scope;       // union of the matching entries' scopes + the global scope
};

// The page bridge's internal command that fetches a channel's queued data: passes unchecked.
inline constexpr std::string_view kChannelDataCommand = "__channel_fetch";

// The check of one page call (see permissions.cpp for the rule). Pure; any thread.
CheckOutcome check_call(const PermissionAuthority& auth, std::string_view command,
                        const CallOrigin& origin);

// Glob over labels and addresses: "*" matches any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// URL scope check of the HTTP fetch and shell open extensions. `url` is parsed and normalised
// (never split by hand), so the scheme and host are compared without case; it passes when it
// matches no deny entry and at least one allow entry. An entry is an object whose "url" is a URL
// pattern: scheme and port must be equal (default ports filled in); the host is a glob in which
// "*" matches any run of characters ("https://**" is every host over https on its default port);
// the path is a glob in which "**" crosses "/" and "*" does not; a pattern naming no path beyond
// "/", no query or no fragment lets that part be anything. A URL with user information, or one
// that does not parse as an absolute http(s) URL, never passes.
bool url_in_scope(const ScopeLists& scope, std::string_view url);
// One entry against one URL (the rule above); exposed for the tests of the matcher.
bool url_matches_pattern(std::string_view pattern, std::string_view url);

}  // namespace platform
