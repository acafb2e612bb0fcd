/*
 * Answers three commands that query, write or remove one desktop entry in the autostart folder.
 * Building the text and judging it are plain functions without file access; the extension does the
 * file work around them. No on/off state is kept in memory: each query reads the file anew, so a
 * change made by the desktop's settings counts at once. A failure to build or write the entry
 * comes back as a Result and ends as a rejected request.
 */
#include "platform/ext/autostart.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/ext/atomic_file.h"
#include "platform/ext/ext_util.h"

namespace platform::ext {
namespace {

// Exec quoting, needed only for reserved characters: the path goes in double quotes with `"`, `` `
// ``,
// `$` and `\` escaped by a backslash, and `%` doubled (field codes).
std::string exec_quoted(const std::string& path) {
  // A path with none of these characters, such as /usr/bin/app, goes out unchanged and skips both
  // escaping passes.
  if (path.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string::npos) return path;
  std::string quoted = "\"";
  for (char c : path) {
    // The path /opt/a$b becomes "/opt/a\$b" here, and /opt/5% x becomes "/opt/5%% x".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // This has to follow the quoting, because the backslashes added there need doubling as well:
  // "/opt/a\$b" leaves as "/opt/a\\$b", and one backslash in the path ends up as four.
  std::string out;  // the string-level escape of the key file format doubles backslashes
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

constexpr std::string_view kBlanks = " \t";

std::string_view trim_front(std::string_view s) {
  const auto at = s.find_first_not_of(kBlanks);
  return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

std::string_view trim_back(std::string_view s) {
  // `at` is the index of the last character to keep, so the length is one more. Text of blanks
  // alone gives an empty view.
  const auto at = s.find_last_not_of(kBlanks);
  return at == std::string_view::npos ? std::string_view() : s.substr(0, at + 1);
}

// A boolean value as the desktop reads it; nullopt for anything else.
std::optional<bool> boolean_value(std::string_view value) {
  value = trim_back(value);
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return std::nullopt;
}

// The items of a string list ("a;b;"), with "\;" and "\\" read as the characters they escape.
std::vector<std::string> string_list(std::string_view value) {
  std::vector<std::string> items;
  std::string item;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // `a\;b;c` gives "a;b" and "c". A backslash at the very end has nothing to escape and is kept
    // as itself.
    if (value[i] == '\\' && i + 1 < value.size()) {
      item += value[++i];
    } else if (value[i] == ';') {
      items.push_back(std::move(item));
      item.clear();
    } else {
      item += value[i];
    }
  }
  // The last item counts without a closing ";", while "a;" gives no empty item after "a". An empty
  // item between two separators is kept.
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

// An absent list names nobody, which differs from a present but empty one at the end of
// autostart_entry_is_on.
bool holds(const std::optional<std::vector<std::string>>& list, std::string_view name) {
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

// An entry larger than this is read only so far (ours is a few hundred bytes).
constexpr std::size_t kEntryReadCap = 1u << 20;

std::string read_entry(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buf[4096];
  // The last, short block makes read() fail, but gcount still gives the bytes that came: a file of
  // 5000 bytes is appended as 4096 and then 904.
  while (in && text.size() < kEntryReadCap) {
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return text;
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
    // An unknown command returns false with the request untouched. Past this point each branch
    // settles the request once and the method returns true.
    if (command != "is_enabled" && command != "enable" && command != "disable") return false;
    const std::filesystem::path entry = entry_path(app);
    std::error_code ec;
    if (command == "is_enabled") {
      // A file that is missing, not a file or unreadable is not started either.
      const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
      req.resolve(std::filesystem::is_regular_file(entry, ec) &&
                  autostart_entry_is_on(read_entry(entry), desktops ? desktops : ""));
    } else if (command == "disable") {
      // Removing a file that does not exist sets no error, so "disable" succeeds when the entry is
      // already gone.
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
    // The text is built before anything on disk is touched, so a refused name or path creates no
    // folder and leaves an existing entry alone.
    auto text = autostart_entry(app.product_name(), exe);
    if (!text) return text.error();
    // The temporary file is made in this folder, so the folder must exist before the write.
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return make_error("autostart", "cannot create the autostart folder: " + ec.message());
    return write_file_atomically(entry, *text);
  }

  AutostartOptions options_;
};

}  // namespace

// Works in two steps: one pass over the lines keeps the latest value of four keys, then the
// verdict is drawn from them. It cannot be drawn during the pass, since a later line may replace
// an earlier value.
bool autostart_entry_is_on(std::string_view entry_text, std::string_view current_desktops) {
  std::optional<bool> hidden, gnome_enabled;
  std::optional<std::vector<std::string>> only_show_in, not_show_in;
  bool in_entry_group = false;  // a group named twice continues where it was
  while (!entry_text.empty()) {
    const auto end = entry_text.find('\n');
    std::string_view line = trim_front(entry_text.substr(0, end));
    // Without a final newline `end` is npos; the line is then all that was left, and emptying the
    // text ends the loop.
    entry_text.remove_prefix(end == std::string_view::npos ? entry_text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // For "[Desktop Entry]" the bracket is found at 14, so 13 characters from index 1 are
      // compared. Any other header turns the flag off, and the keys under it are skipped.
      in_entry_group =
          close != std::string_view::npos && line.substr(1, close - 1) == "Desktop Entry";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_entry_group || eq == std::string_view::npos) continue;
    const std::string_view key = trim_back(line.substr(0, eq));
    const std::string_view value = trim_front(line.substr(eq + 1));
    if (key == "Hidden") {
      // An unreadable value is stored as absent, so "Hidden=true" followed by "Hidden=maybe" no
      // longer hides the entry.
      hidden = boolean_value(value);
    } else if (key == "X-GNOME-Autostart-enabled") {
      gnome_enabled = boolean_value(value);
    } else if (key == "OnlyShowIn") {
      only_show_in = string_list(value);
    } else if (key == "NotShowIn") {
      not_show_in = string_list(value);
    }
  }
  // An empty optional equals neither true nor false, so a key that is absent does not switch the
  // entry off.
  if (hidden == true || gnome_enabled == false) return false;
  // The session's desktops in order: the first that a list names decides.
  while (!current_desktops.empty()) {
    // For "ubuntu:GNOME" and OnlyShowIn=GNOME; the first turn finds ubuntu in neither list and
    // goes on, and the second finds GNOME and answers true.
    const auto colon = current_desktops.find(':');
    const std::string_view desktop = current_desktops.substr(0, colon);
    current_desktops.remove_prefix(colon == std::string_view::npos ? current_desktops.size()
                                                                   : colon + 1);
    if (desktop.empty()) continue;
    // OnlyShowIn is asked first, so a desktop named in both lists counts as on.
    if (holds(only_show_in, desktop)) return true;
    if (holds(not_show_in, desktop)) return false;
  }
  // Reached when no list names a desktop of the session, or the session names none: the entry is
  // then on unless an OnlyShowIn list exists.
  return !only_show_in;
}

Result<std::string> autostart_entry(const std::string& name,
                                    const std::filesystem::path& executable) {
  const std::string path = executable.string();
  if (!executable.is_absolute()) return make_error("autostart", "the executable path is relative");
  // A newline in the name or path would start a new line in the file and could add a key of its
  // own. As unsigned char, the bytes of UTF-8 letters are 0x80 or more and pass; as signed ones
  // they would be negative and refused.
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
