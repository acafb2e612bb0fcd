/*
 * Decides whether a page may run a command and whether a URL falls inside a scope. check_call
 * selects the entries that fit the call's origin, lets a matching denial win, and gathers the
 * scope lists tied to the matching grants. url_in_scope tests an address against such lists,
 * putting pattern and address through the same parse step before comparing them part by part.
 * Labels, page addresses and URL parts all go through one glob routine, and nothing here keeps
 * state between calls.
 */
#include "platform/permissions.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cstdint>
#include <vector>

#include "platform/log_value.h"

namespace platform {
namespace {

constexpr std::string_view kKeyPrefix = "plugin:";

// Dynamic-programming glob so that no pattern can make the match exponential. With `path_mode`
// "**" crosses "/" while "*" and "?" stop at it; otherwise "*" matches anything.
bool glob_impl(std::string_view p, std::string_view t, bool path_mode) {
  // reach[j]: the pattern prefix consumed so far matches t[0, j).
  std::vector<char> reach(t.size() + 1, 0), next(t.size() + 1, 0);
  // Before any pattern is consumed, only the empty prefix matches. For "a*" on "ab" the flags go
  // 100, then 010 after "a", then 011 after the star; the last flag is the answer.
  reach[0] = 1;
  std::size_t i = 0;
  while (i < p.size()) {
    std::fill(next.begin(), next.end(), 0);
    if (p[i] == '*') {
      const bool deep = !path_mode || (i + 1 < p.size() && p[i + 1] == '*');
      const std::size_t width = (path_mode && deep) ? 2 : 1;
      bool open = false;
      for (std::size_t j = 0; j <= t.size(); ++j) {
        if (reach[j]) open = true;
        // Marked before the slash test below, so a single star in path mode can end just before a
        // "/" but not pass it: on "a/b" from position 0 it reaches 0 and 1, not 2.
        if (open) next[j] = 1;
        if (j < t.size() && !deep && t[j] == '/') open = false;
      }
      i += width;
    } else {
      for (std::size_t j = 0; j < t.size(); ++j) {
        if (!reach[j]) continue;
        const bool any = p[i] == '?' && !(path_mode && t[j] == '/');
        if (any || p[i] == t[j]) next[j + 1] = 1;
      }
      ++i;
    }
    reach.swap(next);
  }
  return reach[t.size()] != 0;
}

// The two label lists are alternatives: one hit in either is enough, and an entry with both lists
// empty matches nothing.
bool entry_matches(const GrantEntry& e, const CallOrigin& origin) {
  if (e.local != origin.local) return false;
  if (!e.local && !glob_match(e.remote_url_pattern, origin.url)) return false;
  for (const auto& w : e.webviews)
    if (glob_match(w, origin.webview_label)) return true;
  for (const auto& w : e.windows)
    if (glob_match(w, origin.window_label)) return true;
  return false;
}

void append_all(Json& into, const Json& from) {
  if (!from.is_array()) return;
  for (const auto& v : from) into.push_back(v);
}

// Extension key of a command key: "plugin:window|x" belongs to "core:window" when that manifest
// exists, "plugin:store|x" to "store".
std::string extension_key(const PermissionAuthority& auth, std::string_view key) {
  // The key must already start with the prefix, which is cut off unchecked. Without a "|", the
  // whole rest is the group.
  std::string_view rest = key.substr(kKeyPrefix.size());
  std::string group(rest.substr(0, rest.find('|')));
  std::string core = "core:" + group;
  if (std::find(auth.manifests.begin(), auth.manifests.end(), core) != auth.manifests.end())
    return core;
  return group;
}

struct ParsedUrl {
  std::string scheme, host, path, query, fragment;
  bool has_query = false, has_fragment = false, has_userinfo = false;
  std::uint32_t port = 0;
};

std::optional<ParsedUrl> parse(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::nullopt;
  boost::urls::url u(*r);
  u.normalize();
  ParsedUrl out;
  out.scheme = std::string(u.scheme());
  out.host = std::string(u.encoded_host());
  std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.host.empty()) return std::nullopt;
  out.has_userinfo = u.has_userinfo();
  if (u.has_port() && !u.port().empty()) {
    out.port = u.port_number();
    if (out.port == 0) return std::nullopt;  // out of range or zero
  } else if (out.scheme == "https") {
    out.port = 443;
  } else if (out.scheme == "http") {
    out.port = 80;
  }
  out.path = std::string(u.encoded_path());
  if (out.path.empty()) out.path = "/";
  out.has_query = u.has_query();
  out.query = std::string(u.encoded_query());
  out.has_fragment = u.has_fragment();
  out.fragment = std::string(u.encoded_fragment());
  return out;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  return glob_impl(pattern, text, /*path_mode=*/false);
}

CheckOutcome check_call(const PermissionAuthority& auth, std::string_view command,
                        const CallOrigin& origin) {
  CheckOutcome out;
  auto refuse = [&] {
    out.allowed = false;
    out.rejection = "Command " + log_value(command) + " not allowed by ACL";
    out.scope = {};
    return out;
  };
  if (command == kChannelDataCommand) {
    out.allowed = true;
    return out;
  }
  const bool keyed = command.substr(0, kKeyPrefix.size()) == kKeyPrefix;
  // This return comes before both tables, so with app_command_check off a local page's unprefixed
  // command is not looked up in the denied entries either.
  if (!keyed && origin.local && !auth.app_command_check) {
    out.allowed = true;
    return out;
  }
  const std::string key(command);
  if (auto d = auth.denied.find(key); d != auth.denied.end()) {
    for (const auto& e : d->second)
      if (entry_matches(e, origin)) return refuse();
  }
  auto g = auth.grants.find(key);
  if (g == auth.grants.end()) return refuse();
  bool any = false;
  for (const auto& e : g->second) {
    // The loop goes on after a match because each matching entry adds its own lists, duplicates
    // included. An entry with no scope number still allows the call but adds nothing.
    if (!entry_matches(e, origin)) continue;
    any = true;
    if (!e.scope) continue;
    if (auto s = auth.scopes.find(*e.scope); s != auth.scopes.end()) {
      append_all(out.scope.allow, s->second.allow);
      append_all(out.scope.deny, s->second.deny);
    }
  }
  if (!any) return refuse();
  if (keyed) {
    if (auto gs = auth.global_scopes.find(extension_key(auth, key));
        gs != auth.global_scopes.end()) {
      append_all(out.scope.allow, gs->second.allow);
      append_all(out.scope.deny, gs->second.deny);
    }
  }
  out.allowed = true;
  return out;
}

bool url_matches_pattern(std::string_view pattern, std::string_view url) {
  auto p = parse(pattern);
  auto u = parse(url);
  if (!p || !u) return false;
  if (u->has_userinfo || p->has_userinfo) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  if (p->scheme != u->scheme || p->port != u->port) return false;
  if (!glob_impl(p->host, u->host, /*path_mode=*/false)) return false;
  if (p->path != "/" && !glob_impl(p->path, u->path, /*path_mode=*/true)) return false;
  // A URL without a query is compared as empty text: the pattern query "*" accepts it, "a=*" does
  // not.
  if (p->has_query && !glob_impl(p->query, u->query, false)) return false;
  if (p->has_fragment && !glob_impl(p->fragment, u->fragment, false)) return false;
  return true;
}

bool url_in_scope(const ScopeLists& scope, std::string_view url) {
  auto entry_hits = [&](const Json& entry) {
    if (!entry.is_object()) return false;
    auto it = entry.find("url");
    return it != entry.end() && it->is_string() &&
           url_matches_pattern(it->get_ref<const std::string&>(), url);
  };
  if (scope.deny.is_array())
    for (const auto& d : scope.deny)
      if (entry_hits(d)) return false;
  // An allow list that is empty or not an array refuses every URL.
  if (!scope.allow.is_array()) return false;
  return std::any_of(scope.allow.begin(), scope.allow.end(), entry_hits);
}

}  // namespace platform
