/*
 * Builds the permission authority for the framework's plugin commands from two constant tables.
 * One lists the manifests with their commands and default sets, the other lists the permissions
 * the application takes. A resolver expands each permission identifier to the commands it covers
 * and records one grant per command, under a key such as "plugin:window|show". Only the URL scopes
 * depend on the service origins passed in. An identifier that matches no manifest or command adds
 * no grant and reports nothing, so the spelling in the two tables has to agree.
 */
#include "app/permissions_config.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor {
namespace {

using platform::GrantEntry;
using platform::Json;
using platform::PermissionAuthority;

// One manifest as far as the capability uses it: its commands (each has an "allow-" and a "deny-"
// permission) and its "default" set, either commands of its own or other sets.
struct Manifest {
  std::string key;
  // Command names keep their underscores here, as in "set_size"; permission identifiers use
  // hyphens, and the resolver converts when it compares.
  std::vector<std::string> commands;
  std::vector<std::string> default_commands;  // in the set's order
  std::vector<std::string> default_sets;      // for "core" only
};

// The order of the entries is also the order of the keys in the authority's manifest list. Listing
// a command here grants nothing by itself: a grant needs a capability entry that reaches it,
// through the default set or by an "allow-" name.
std::vector<Manifest> manifests() {
  std::vector<std::string> window_queries = {
      "activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"};
  // Starts from the queries, then appends the commands that change a window. The manifest's
  // default set stays the queries alone, so "core:default" lets a page read a window's state,
  // while a change such as "set_size" needs its own "allow-" entry in the capability.
  std::vector<std::string> window_commands = window_queries;
  for (const char* c : {"center",
                        "close",
                        "create",
                        "hide",
                        "set_always_on_top",
                        "set_decorations",
                        "set_focus",
                        "set_fullscreen",
                        "set_ignore_cursor_events",
                        "set_position",
                        "set_size",
                        "set_title",
                        "show",
                        "start_dragging",
                        "set_resizable",
                        "minimize",
                        "maximize",
                        "unmaximize",
                        "unminimize",
                        "destroy",
                        "set_icon",
                        "toggle_maximize"})
    window_commands.push_back(c);

  // Makes a manifest whose default commands are all commands of its own. The defaults go into both
  // lists, the extras only into the full one. For "deep-link" the default set is thus
  // "get_current" alone, while "register" is known but reachable only as
  // "deep-link:allow-register".
  auto plain = [](std::string key, std::vector<std::string> defaults,
                  std::vector<std::string> extra = {}) {
    Manifest m{std::move(key), defaults, defaults, {}};
    for (auto& e : extra) m.commands.push_back(std::move(e));
    return m;
  };

  std::vector<Manifest> out;
  out.push_back(plain("autostart", {"enable", "disable", "is_enabled"}));
  // The one manifest without commands: its default set names other sets, so "core:default" fans
  // out to the nine listed here. None of those names further sets, which is what ends the
  // recursion in the resolver.
  out.push_back(Manifest{"core",
                         {},
                         {},
                         {"core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"}});
  out.push_back(plain("core:app",
                      {"version", "name", "framework_version", "identifier", "bundle_type",
                       "register_listener", "remove_listener", "supports_multiple_windows"},
                      {"app_show", "app_hide", "set_app_theme", "default_window_icon"}));
  out.push_back(plain("core:event", {"listen", "unlisten", "emit", "emit_to"}));
  out.push_back(plain("core:image", {"new", "from_bytes", "from_path", "rgba", "size"}));
  out.push_back(plain("core:menu", {"new",
                                    "append",
                                    "prepend",
                                    "insert",
                                    "remove",
                                    "remove_at",
                                    "items",
                                    "get",
                                    "popup",
                                    "create_default",
                                    "set_as_app_menu",
                                    "set_as_window_menu",
                                    "text",
                                    "set_text",
                                    "is_enabled",
                                    "set_enabled",
                                    "set_accelerator",
                                    "set_as_windows_menu_for_nsapp",
                                    "set_as_help_menu_for_nsapp",
                                    "is_checked",
                                    "set_checked",
                                    "set_icon"}));
  out.push_back(plain("core:path", {"resolve_directory", "resolve", "normalize", "join", "dirname",
                                    "extname", "basename", "is_absolute"}));
  out.push_back(plain("core:resources", {"close"}));
  out.push_back(
      plain("core:tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                          "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                          "set_icon_with_as_template", "set_show_menu_on_left_click"}));
  out.push_back(
      plain("core:webview",
            {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
            {"create_webview", "create_webview_window", "set_webview_focus", "set_webview_position",
             "set_webview_size", "webview_close", "print"}));
  {
    // Built directly because the list of all commands already contains the defaults; the fields go
    // in declaration order, full list first.
    Manifest w{"core:window", window_commands, window_queries, {}};
    out.push_back(std::move(w));
  }
  out.push_back(plain("deep-link", {"get_current"}, {"is_registered", "register", "unregister"}));
  out.push_back(plain(
      "http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}));
  // With an empty default list, a "default" entry for this manifest or for "shell" would grant
  // nothing, so the capability names the single commands it needs.
  out.push_back(plain("process", {}, {"exit", "restart"}));
  out.push_back(plain("shell", {}, {"execute", "spawn", "kill", "stdin_write", "open"}));
  out.push_back(plain("store", {"load", "get_store", "set", "get", "has", "delete", "clear",
                                "reset", "keys", "values", "entries", "length", "reload", "save"}));
  out.push_back(plain("updater", {"check", "download", "install", "download_and_install"}));
  return out;
}

// A capability entry: a permission identifier with an optional scope of the entry.
struct CapabilityEntry {
  std::string permission;  // "core:default", "shell:allow-open", ...
  std::optional<platform::ScopeLists> scope;
};

// The application's whole capability, in the order it is resolved. An entry with a scope passes it
// on to each command it expands to.
std::vector<CapabilityEntry> capability(const ServiceOrigins& origins) {
  // Produces an allow list of objects with one "url" member each, in the order of the patterns
  // given.
  auto url_scope = [](std::vector<std::string> urls) {
    platform::ScopeLists s;
    s.allow = Json::array();
    for (auto& url : urls) s.allow.push_back(Json{{"url", std::move(url)}});
    return s;
  };
  // The browser opens the sign-in page of the web origin: an https one is among "https://**"; the
  // local service of a test build (http://127.0.0.1:PORT) is named beside it.
  std::vector<std::string> open_urls = {"https://**"};
  if (!origins.web.starts_with("https://")) open_urls.push_back(origins.web + "/**");
  std::vector<CapabilityEntry> out;
  out.push_back({"core:default", std::nullopt});
  // Names are written with hyphens, as in permission identifiers. Window commands missing from
  // this list and from the default set, such as "destroy" or "start_dragging", get no grant.
  for (const char* c : {"center", "close", "create", "hide", "set-always-on-top", "set-decorations",
                        "set-focus", "set-fullscreen", "set-ignore-cursor-events", "set-position",
                        "set-size", "set-title", "show"})
    out.push_back({std::string("core:window:allow-") + c, std::nullopt});
  out.push_back({"autostart:default", std::nullopt});
  out.push_back({"deep-link:default", std::nullopt});
  out.push_back({"process:allow-restart", std::nullopt});
  // Shell before HTTP: the order numbers their scopes.
  out.push_back({"shell:allow-open", url_scope(std::move(open_urls))});
  out.push_back({"http:default", url_scope({origins.api + "/**"})});
  out.push_back({"store:default", std::nullopt});
  out.push_back({"updater:default", std::nullopt});
  return out;
}

std::string hyphenated(std::string s) {
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}

class Resolver {
 public:
  // The manifest list does not change after construction, so the pointers and string views that
  // expansion takes into it stay valid.
  explicit Resolver(std::vector<Manifest> ms) : manifests_(std::move(ms)) {
    for (const auto& m : manifests_) auth_.manifests.push_back(m.key);
  }

  void add(const CapabilityEntry& entry) { expand(entry.permission, entry.scope); }

  // Moves the authority out, so it is called once, after the last add().
  PermissionAuthority take() { return std::move(auth_); }

 private:
  const Manifest* manifest(std::string_view key) const {
    for (const auto& m : manifests_)
      if (m.key == key) return &m;
    return nullptr;
  }

  // "core:window:allow-show" -> ("core:window", "allow-show"); "store:default" -> ("store",
  // "default"); "core:default" -> ("core", "default").
  static std::pair<std::string, std::string> split(std::string_view id) {
    // Splits at the last colon because a manifest key may contain one itself. Without any colon,
    // npos + 1 wraps to 0 and both halves are the whole identifier.
    auto pos = id.rfind(':');
    return {std::string(id.substr(0, pos)), std::string(id.substr(pos + 1))};
  }

  // The grant key leaves out the "core:" prefix: "core:window" becomes "window", while "store" and
  // the bare "core" stay as they are.
  static std::string group_of(std::string_view manifest_key) {
    if (manifest_key.substr(0, 5) == "core:") return std::string(manifest_key.substr(5));
    return std::string(manifest_key);
  }

  // Resolves one identifier to grants, calling itself for sets that name other sets. For
  // "core:window:allow-set-size" the key is "core:window", and "set_size" matches once hyphenated,
  // giving "plugin:window|set_size". Names other than "default" and "allow-" plus a known command
  // match nothing.
  void expand(std::string_view id, const std::optional<platform::ScopeLists>& scope) {
    auto [key, name] = split(id);
    const Manifest* m = manifest(key);
    if (!m) return;
    if (name == "default") {
      for (const auto& set : m->default_sets) expand(set, scope);
      for (const auto& c : m->default_commands) grant(*m, c, scope);
      return;
    }
    for (const auto& c : m->commands) {
      if (name == "allow-" + hyphenated(c)) grant(*m, c, scope);
    }
  }

  void grant(const Manifest& m, const std::string& command,
             const std::optional<platform::ScopeLists>& scope) {
    GrantEntry e;
    e.local = true;
    e.windows = {"*"};
    if (scope) {
      // Numbers are given per granted command, not per capability entry, and each number holds its
      // own copy of the scope. With the present capability "shell:allow-open" takes 1, and the
      // five commands of "http:default" take 2 to 6. Adding a scoped entry earlier shifts the
      // later numbers.
      const int number = next_scope_++;
      auth_.scopes[number] = *scope;
      e.scope = number;
    }
    // Appends rather than replaces, so a command reached by two capability entries keeps both
    // grants with their separate scopes.
    auth_.grants["plugin:" + group_of(m.key) + "|" + command].push_back(std::move(e));
  }

  std::vector<Manifest> manifests_;
  PermissionAuthority auth_;
  int next_scope_ = 1;
};

}  // namespace

// Resolves the entries strictly in capability order, since that order decides the scope numbers,
// and takes the result only when all are added.
platform::PermissionAuthority build_permissions(const ServiceOrigins& origins) {
  Resolver r(manifests());
  for (const auto& entry : capability(origins)) r.add(entry);
  PermissionAuthority auth = r.take();
  auth.app_command_check = false;  // no manifest exists for the host's own commands
  return auth;
}

}  // namespace velmor
