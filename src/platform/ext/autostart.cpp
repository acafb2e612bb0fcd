#include "platform/ext/autostart.h"

#include <cstdlib>
#include <system_error>

#include "platform/ext/atomic_file.h"
#include "platform/ext/ext_util.h"

namespace platform::ext {
namespace {

// Exec quoting, needed only for reserved characters: the path goes in double quotes with `"`, `` `
// ``,
// `$` and `\` escaped by a backslash, and `%` doubled (field codes).
std::string exec_quoted(const std::string& path) {
  if (path.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string::npos) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;  // the string-level escape of the key file format doubles backslashes
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::filesystem::path default_config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".config";
}

class AutostartExtension final : public Extension {
 public:
  explicit AutostartExtension(AutostartOptions options) : options_(std::move(options)) {}
  std::string_view name() const override { return "autostart"; }

  bool invoke(AppHandle& app, std::string_view command, InvokeRequest& req) override {
    if (command != "is_enabled" && command != "enable" && command != "disable") return false;
    const std::filesystem::path entry = entry_path(app);
    std::error_code ec;
    if (command == "is_enabled") {
      req.resolve(std::filesystem::is_regular_file(entry, ec));
    } else if (command == "disable") {
      std::filesystem::remove(entry, ec);
      if (ec)
        reject_text(req, "cannot remove the launch-at-login entry: " + ec.message());
      else
        req.resolve(nullptr);
    } else {
      auto r = enable(app, entry);
      if (r)
        req.resolve(nullptr);
      else
        reject_text(req, r.error().message);
    }
    return true;
  }

 private:
  std::filesystem::path entry_path(AppHandle& app) const {
    const auto home = options_.config_home.value_or(default_config_home());
    return home / "autostart" / (app.identifier() + ".desktop");
  }

  Result<void> enable(AppHandle& app, const std::filesystem::path& entry) {
    std::error_code ec;
    std::filesystem::path exe =
        options_.executable.value_or(std::filesystem::read_symlink("/proc/self/exe", ec));
    if (ec) return make_error("autostart", "cannot find the executable: " + ec.message());
    auto text = autostart_entry(app.product_name(), exe);
    if (!text) return text.error();
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return make_error("autostart", "cannot create the autostart folder: " + ec.message());
    return write_file_atomically(entry, *text);
  }

  AutostartOptions options_;
};

}  // namespace

Result<std::string> autostart_entry(const std::string& name,
                                    const std::filesystem::path& executable) {
  const std::string path = executable.string();
  if (!executable.is_absolute()) return make_error("autostart", "the executable path is relative");
  for (unsigned char c : path + name)
    if (c < 0x20 || c == 0x7f)
      return make_error("autostart", "the entry would hold a control character");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         name +
         "\n"
         "Comment=" +
         name +
         " startup script\n"
         "Exec=" +
         exec_quoted(path) +
         "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

std::unique_ptr<Extension> make_autostart_extension(AutostartOptions options) {
  return std::make_unique<AutostartExtension>(std::move(options));
}

}  // namespace platform::ext
