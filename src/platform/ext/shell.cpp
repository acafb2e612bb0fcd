/*
 * Answers a page's request to open a link by passing it through a chain of checks and then to a
 * launcher. The length and the granted scope are checked on the text as the page sent it, the open
 * rule on the normalised form, and that same form is launched. The launcher is a parameter, so the
 * checks do not depend on the desktop.
 */
#include "platform/ext/shell.h"

#include <gio/gio.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

#include "platform/engine_env.h"
#include "platform/ext/ext_util.h"
#include "platform/gtk.utils.h"
#include "platform/permissions.h"

namespace platform::ext {

bool open_rule_allows(std::string_view url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  std::string_view rest;
  // The comparison is case-sensitive and counts on a link already normalised, with its scheme in
  // lower case.
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.substr(0, prefix.size()) == prefix) {
      rest = url.substr(prefix.size());
      break;
    }
  }
  // Also the way out for an unknown scheme, which leaves `rest` empty. "tel:1" fails with one
  // character after the prefix, "tel:12" passes.
  if (rest.size() < 2) return false;
  const unsigned char first = static_cast<unsigned char>(rest[0]);
  return first >= 0x80 || std::isalnum(first) || first == '_';
}

Result<void> launch_default_for_uri(const std::string& url) {
  GErrorPtr error;
  GObjectPtr<GAppLaunchContext> launch(g_app_launch_context_new());
  keep_engine_variables_from(launch.get());
  if (!g_app_info_launch_default_for_uri(url.c_str(), launch.get(), out(error)))
    return to_error(error, "shell", "cannot open the link");
  return {};
}

namespace {

// The link as it is checked and handed on: parsed and normalised, so "HTTPS://Host/" reads as
// "https://host/" here exactly as fetch reads it, and what the desktop gets is what was checked.
std::string normalised_link(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  // The empty text matches no prefix in open_rule_allows, so a link that does not parse is refused
  // there without a check of its own.
  if (!parsed) return {};
  boost::urls::url u(*parsed);
  u.normalize();
  return std::string(u.buffer());
}

class ShellExtension final : public Extension {
 public:
  explicit ShellExtension(UriLauncher launcher) : launcher_(std::move(launcher)) {}
  std::string_view name() const override { return "shell"; }

  bool invoke(AppHandle&, std::string_view command, InvokeRequest& req) override {
    // False leaves the command to others; each path below answers the request and returns true.
    if (command != "open") return false;
    auto path = arg_string(req, "path");
    if (!path) {
      reject_argument(req, command, "path");
      return true;
    }
    // Refusals never quote the link: it is the page's value, and may be anything.
    if (path->size() > kMaxLinkBytes) {
      reject_text(req, "the link is longer than " + std::to_string(kMaxLinkBytes) + " bytes");
      return true;
    }
    ScopeLists scope;
    scope.allow = req.scope_allow;
    scope.deny = req.scope_deny;
    if (!url_in_scope(scope, *path)) {
      reject_text(req, "url not allowed on the configured scope");
      return true;
    }
    // From here on only `link` is used; launching *path instead would hand over text the open rule
    // has not seen.
    const std::string link = normalised_link(*path);
    if (!open_rule_allows(link)) {
      reject_text(req, "the link is not allowed to be opened");
      return true;
    }
    if (auto r = launcher_(link); !r) {
      reject_text(req, r.error().message);
      return true;
    }
    req.resolve(nullptr);
    return true;
  }

 private:
  UriLauncher launcher_;
};

}  // namespace

std::unique_ptr<Extension> make_shell_extension(UriLauncher launcher) {
  return std::make_unique<ShellExtension>(std::move(launcher));
}

}  // namespace platform::ext
