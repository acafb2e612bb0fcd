// Launch at login, process restart, deep-link start links and open URL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ext_harness.h"
#include "platform/ext/autostart.h"
#include "platform/ext/deep_link.h"
#include "platform/ext/process.h"
#include "platform/ext/shell.h"

namespace {

using ext_test::call;
using ext_test::read_file;
using platform::Json;
namespace fs = std::filesystem;

// Sets an environment variable for the lifetime of the object and then puts the earlier state
// back. It stores the name as a bare pointer, so the name must outlive it, as the literals used
// here do. The environment belongs to the whole process, so other threads would see the change
// too.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Unset and empty are different states: an empty old value is set again, while a variable that
    // did not exist is removed.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Autostart, EnableWritesTheEntryDisableRemovesItIsEnabledReadsIt) {
  ext_test::TempDir tmp;
  ext_test::App app(tmp.path() / "data");
  // Set before the extension is made, so that the entry goes into the temporary folder and not
  // into the real user's autostart folder.
  ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  auto ext = platform::ext::make_autostart_extension();
  const fs::path entry = tmp.path() / "cfg" / "autostart" / (app.identifier() + ".desktop");

  EXPECT_EQ(call(*ext, app, "is_enabled").value, false);
  ASSERT_TRUE(call(*ext, app, "enable").ok);
  EXPECT_EQ(call(*ext, app, "is_enabled").value, true);

  const std::string text = read_file(entry);
  // The running program is the test binary itself, so its path is what the Exec line must hold.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  ASSERT_TRUE(fs::path(exe).is_absolute());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
  // The line breaks on both sides make the search match a whole line, not a part of a longer key
  // or value.
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=" + app.product_name() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=" + exe + "\n"), std::string::npos) << text;  // no arguments

  ASSERT_TRUE(call(*ext, app, "disable").ok);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call(*ext, app, "is_enabled").value, false);
  EXPECT_TRUE(call(*ext, app, "disable").ok);  // already off
}

// An entry the desktop's own settings switched off keeps its file: the switch shows what the
// desktop will do at login, and "enable" makes it start again.
TEST(Autostart, AnEntryIsOnAsTheDesktopReadsItAndEnableTurnsASwitchedOffOneOn) {
  ext_test::TempDir tmp;
  ext_test::App app(tmp.path() / "data");
  ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  auto ext = platform::ext::make_autostart_extension();
  const fs::path entry = tmp.path() / "cfg" / "autostart" / (app.identifier() + ".desktop");
  // The cases below write the entry by hand before "enable" has run, so its folder has to exist
  // already.
  fs::create_directories(entry.parent_path());
  const std::string head = "[Desktop Entry]\nType=Application\nName=V\nExec=/opt/v\n";
  struct Case {
    std::string text;
    const char* desktops;  // the session's $XDG_CURRENT_DESKTOP
    bool on;
  };
  // The desktop names are tried in order, and the first one found in either list decides. With
  // "ubuntu:GNOME", OnlyShowIn=ubuntu and NotShowIn=GNOME, ubuntu matches first and the entry is
  // on; with the two lists swapped, ubuntu hits NotShowIn and it is off. If no name matches, an
  // entry with OnlyShowIn is off and one without it is on.
  const Case cases[] = {
      {head, "GNOME", true},
      {head + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", "GNOME", true},
      {head + "Hidden=true\n", "XFCE", false},
      {head + "Hidden = true  \n", "", false},  // blanks around '=' and after the value
      {head + "Hidden=1\n", "", false},
      {head + "X-GNOME-Autostart-enabled=false\n", "GNOME", false},
      {head + "X-GNOME-Autostart-enabled=0\n", "ubuntu:GNOME", false},
      {head + "Hidden=true\nHidden=false\n", "", true},           // the last value counts
      {head + "Hidden=yes\n", "", true},                          // not a boolean: as if absent
      {head + "[Desktop Action quit]\nHidden=true\n", "", true},  // another group's key
      {head + "[Extra]\nX=1\n[Desktop Entry]\nHidden=true\n", "", false},
      {"# Hidden=true\n" + head, "", true},
      {head + "Hidden[de]=true\n", "", true},  // a localised key is another key
      {head + "OnlyShowIn=KDE;XFCE;\n", "GNOME", false},
      {head + "OnlyShowIn=KDE;XFCE;\n", "XFCE", true},
      {head + "OnlyShowIn=KDE;\n", "", false},
      {head + "NotShowIn=GNOME;\n", "ubuntu:GNOME", false},
      {head + "NotShowIn=GNOME;\n", "KDE", true},
      {head + "OnlyShowIn=ubuntu;\nNotShowIn=GNOME;\n", "ubuntu:GNOME", true},  // first decides
      {head + "OnlyShowIn=GNOME;\nNotShowIn=ubuntu;\n", "ubuntu:GNOME", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + "with desktops " + c.desktops);
    // Declared inside the loop, so each case restores the session's value before the next one sets
    // its own.
    ScopedEnv desktops("XDG_CURRENT_DESKTOP", c.desktops);
    { std::ofstream(entry, std::ios::binary | std::ios::trunc) << c.text; }
    // The stream that wrote the entry was a temporary and is already closed, so the full text is
    // on disk when it is read.
    EXPECT_EQ(call(*ext, app, "is_enabled").value, c.on);
    ASSERT_TRUE(call(*ext, app, "enable").ok);
    EXPECT_EQ(call(*ext, app, "is_enabled").value, true);
    // This holds also for entries that were already on, such as the ones with Hidden=false, a
    // comment or Hidden[de], so "enable" must replace such text and not just flip a value.
    EXPECT_EQ(read_file(entry).find("Hidden"), std::string::npos);
  }
}

TEST(Autostart, ExecLineQuotesReservedCharactersAndRefusesBadPaths) {
  auto spaced = platform::ext::autostart_entry("V", "/opt/my apps/v$1%");
  ASSERT_TRUE(spaced);
  // The blank forces quotes around the path. The dollar sign needs a backslash inside quotes, and
  // that backslash is doubled again by the escaping of string values, so the file holds two before
  // it. A percent sign would start a field code, so it is doubled.
  EXPECT_NE(spaced->find("\nExec=\"/opt/my apps/v\\\\$1%%\"\n"), std::string::npos) << *spaced;
  EXPECT_FALSE(platform::ext::autostart_entry("V", "relative/v"));
  // A line break in the path would end the Exec line and start a second one with another program.
  EXPECT_FALSE(platform::ext::autostart_entry("V", "/opt/v\nExec=/bin/evil"));
}

TEST(Autostart, WithoutXdgConfigHomeTheEntryGoesUnderHome) {
  ext_test::TempDir tmp;
  ext_test::App app(tmp.path() / "data");
  ScopedEnv home("HOME", tmp.path().string());
  // The base directory rules accept only absolute paths, so this value counts as unset and the
  // entry falls back to .config under HOME.
  ScopedEnv xdg("XDG_CONFIG_HOME", "relative-is-ignored");
  // config_home is left empty so that the environment decides the folder, while the fixed
  // executable makes the Exec line predictable.
  auto ext = platform::ext::make_autostart_extension(
      {.config_home = std::nullopt, .executable = fs::path("/usr/bin/velmor-test")});
  ASSERT_TRUE(call(*ext, app, "enable").ok);
  const fs::path entry = tmp.path() / ".config" / "autostart" / (app.identifier() + ".desktop");
  EXPECT_NE(read_file(entry).find("\nExec=/usr/bin/velmor-test\n"), std::string::npos);
}

TEST(Process, RestartExecsThePathResolvedAtStartWithoutArgumentsAndExitIsNotOffered) {
  ext_test::TempDir tmp;
  ext_test::App app(tmp.path());
  std::vector<std::pair<std::string, std::vector<std::string>>> execs;
  // Takes the place of the real exec, which returns only when it fails. Recording the call and
  // returning an error number lets the test process live on and see the rejection.
  auto exec = [&](const std::string& p, const std::vector<std::string>& a) {
    execs.emplace_back(p, a);
    return ENOENT;  // a failed exec comes back as a rejection
  };
  // Given a path, it starts that one, not /proc/self/exe (which names the old, deleted file once
  // an update has been renamed over the executable).
  auto given =
      platform::ext::make_process_extension({.executable = "/opt/velmor/bin/velmor", .exec = exec});
  auto a = call(*given, app, "restart");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, std::string("cannot restart: ") + std::strerror(ENOENT));
  // Without one, the running executable as resolved when the extension was made.
  auto defaulted = platform::ext::make_process_extension({.exec = exec});
  EXPECT_FALSE(call(*defaulted, app, "restart").ok);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  using Exec = std::pair<std::string, std::vector<std::string>>;
  // The second part of each pair is the argument list. Its single element is the program's own
  // path, as is usual for the first argument, so nothing is passed on to the new process.
  EXPECT_EQ(execs, (std::vector<Exec>{{"/opt/velmor/bin/velmor", {"/opt/velmor/bin/velmor"}},
                                      {self, {self}}}));
  EXPECT_EQ(platform::ext::running_executable(), fs::path(self));
  EXPECT_FALSE(ext_test::invoke(*given, app, "exit")->handled);
}

TEST(DeepLink, GetCurrentAnswersStartLinksOfTheSchemeOrNull) {
  ext_test::TempDir tmp;
  ext_test::App app(tmp.path());
  // Of the four start arguments only one is kept: the flag is no link, the https address has
  // another scheme, and "velmor:" has nothing after the scheme.
  auto with = platform::ext::make_deep_link_extension(
      {.schemes = {"velmor"},
       .start_arguments = {"--flag", "velmor://auth/callback?x=1", "https://velmor.app",
                           "velmor:"}});
  EXPECT_EQ(call(*with, app, "get_current").value, Json::array({"velmor://auth/callback?x=1"}));

  auto without = platform::ext::make_deep_link_extension(
      {.schemes = {"velmor"}, .start_arguments = {"--flag"}});
  // With no matching link the answer is null, not an empty array.
  EXPECT_TRUE(call(*without, app, "get_current").value.is_null());
  EXPECT_FALSE(ext_test::invoke(*without, app, "register")->handled);
}

// "open" applies its granted scope (here the application's "https://**") on the parsed link, as
// fetch does, then the open rule and a length cap; the desktop gets the normalised link.
TEST(Shell, OpenHandsOnlyLinksInItsScopeToTheLauncher) {
  ext_test::TempDir tmp;
  ext_test::App app(tmp.path());
  std::vector<std::string> opened;
  auto ext =
      platform::ext::make_shell_extension([&](const std::string& url) -> platform::Result<void> {
        // Recorded before the failure check, so a link that the launcher turns down still appears
        // in opened.
        opened.push_back(url);
        if (url.find("fail") != std::string::npos)
          return platform::make_error("shell", "no handler");
        return {};
      });
  const Json scope = Json::array({{{"url", "https://**"}}});
  const std::string kScope = "url not allowed on the configured scope";
  const std::string kRule = "the link is not allowed to be opened";
  const std::string kLong = "the link is longer than 8192 bytes";
  const std::string at_cap = "https://velmor.app/" + std::string(8192 - 19, 'a');
  struct Case {
    std::string link;
    std::string result;  // the link the launcher got, or the refusal
  } cases[] = {
      {"https://velmor.app/login?desktop=4000", "https://velmor.app/login?desktop=4000"},
      {"HTTPS://Velmor.APP/login?desktop=4000", "https://velmor.app/login?desktop=4000"},
      {"https://velmor.app/a/../login#top", "https://velmor.app/login#top"},
      {at_cap, at_cap},
      {at_cap + "a", kLong},
      {"https://velmor.app/" + std::string(100'000, 'a'), kLong},
      {"http://velmor.app/login", kScope},
      {"mailto:rider@example.com", kScope},
      {"tel:12", kScope},
      {"file:///etc/passwd", kScope},
      {"javascript:alert(1)", kScope},
      {"https://", kScope},
      {"https://user@velmor.app/", kScope},
      {"https://velmor.app:8443/", kScope},
      {"https://velmor.app/\nX", kScope},
      {"https://-x/", kRule},
      {"https://fail.example/", "no handler"},
  };
  for (const auto& c : cases) {
    // The list is shared by all cases, so it is emptied first; otherwise a link from an earlier
    // case would fail the comparison.
    opened.clear();
    auto a = ext_test::invoke(*ext, app, "open", {{"path", c.link}}, scope);
    ASSERT_TRUE(a->done);
    if (a->ok) {
      EXPECT_EQ(opened, std::vector<std::string>{c.result}) << c.link.substr(0, 60);
    } else {
      EXPECT_EQ(a->value, c.result) << c.link.substr(0, 60);
      // "no handler" is the launcher's own error, so in that case the link did reach it and the
      // list is not empty.
      if (c.result != "no handler") {
        EXPECT_TRUE(opened.empty()) << c.link.substr(0, 60);
      }
    }
  }
  // Without a granted scope nothing opens.
  opened.clear();
  // This helper call passes no scope, and a missing scope refuses even a link that was accepted
  // above.
  EXPECT_EQ(call(*ext, app, "open", {{"path", "https://velmor.app/"}}).value, kScope);
  EXPECT_EQ(call(*ext, app, "open", Json::object()).value,
            "invalid args `path` for command `open`");
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(ext_test::invoke(*ext, app, "execute")->handled);
}

}  // namespace
