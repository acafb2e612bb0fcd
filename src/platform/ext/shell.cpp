#include "platform/ext/shell.h"

#include <gio/gio.h>

#include <cctype>

#include "platform/ext/ext_util.h"
#include "platform/gtk.utils.h"

namespace platform::ext {

bool open_rule_allows(std::string_view url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  std::string_view rest;
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.substr(0, prefix.size()) == prefix) {
      rest = url.substr(prefix.size());
      break;
    }
  }
  if (rest.size() < 2) return false;
  const unsigned char first = static_cast<unsigned char>(rest[0]);
  return first >= 0x80 || std::isalnum(first) || first == '_';
}

Result<void> launch_default_for_uri(const std::string& url) {
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, out(error)))
    return to_error(error, "shell", "cannot open the link");
  return {};
}

namespace {

class ShellExtension final : public Extension {
 public:
  explicit ShellExtension(UriLauncher launcher) : launcher_(std::move(launcher)) {}
  std::string_view name() const override { return "shell"; }

  bool invoke(AppHandle&, std::string_view command, InvokeRequest& req) override {
    if (command != "open") return false;
    auto path = arg_string(req, "path");
    if (!path) {
      reject_argument(req, command, "path");
      return true;
    }
    if (!open_rule_allows(*path)) {
      reject_text(req, "the link is not allowed to be opened");
      return true;
    }
    if (auto r = launcher_(*path); !r) {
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
