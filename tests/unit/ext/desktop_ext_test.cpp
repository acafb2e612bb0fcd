// Launch at login, process restart, deep-link start links, open URL and the updater stand-in.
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
#include "platform/ext/updater.h"

namespace {

using ext_test::call;
using ext_test::read_file;
using platform::Json;
namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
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
  ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  auto ext = platform::ext::make_autostart_extension();
  const fs::path entry = tmp.path() / "cfg" / "autostart" / (app.identifier() + ".desktop");

  EXPECT_EQ(call(*ext, app, "is_enabled").value, false);
  ASSERT_TRUE(call(*ext, app, "enable").ok);
  EXPECT_EQ(call(*ext, app, "is_enabled").value, true);

  const std::string text = read_file(entry);
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  ASSERT_TRUE(fs::path(exe).is_absolute());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=" + app.product_name() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=" + exe + "\n"), std::string::npos) << text;  // no arguments

  ASSERT_TRUE(call(*ext, app, "disable").ok);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call(*ext, app, "is_enabled").value, false);
  EXPECT_TRUE(call(*ext, app, "disable").ok);  // already off
}

TEST(Autostart, ExecLineQuotesReservedCharactersAndRefusesBadPaths) {
  auto spaced = platform::ext::autostart_entry("V", "/opt/my apps/v$1%");
  ASSERT_TRUE(spaced);
  EXPECT_NE(spaced->find("\nExec=\"/opt/my apps/v\\\\$1%%\"\n"), std::string::npos) << *spaced;
  EXPECT_FALSE(platform::ext::autostart_entry("V", "relative/v"));
  EXPECT_FALSE(platform::ext::autostart_entry("V", "/opt/v\nExec=/bin/evil"));
}

TEST(Autostart, WithoutXdgConfigHomeTheEntryGoesUnderHome) {
  ext_test::TempDir tmp;
  ext_test::App app(tmp.path() / "data");
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv xdg("XDG_CONFIG_HOME", "relative-is-ignored");
  auto ext = platform::ext::make_autostart_extension(
      {.config_home = std::nullopt, .executable = fs::path("/usr/bin/velmor-test")});
  ASSERT_TRUE(call(*ext, app, "enable").ok);
  const fs::path entry = tmp.path() / ".config" / "autostart" / (app.identifier() + ".desktop");
  EXPECT_NE(read_file(entry).find("\nExec=/usr/bin/velmor-test\n"), std::string::npos);
}

TEST(Process, RestartExecsTheRunningExecutableWithoutArgumentsAndExitIsNotOffered) {
  ext_test::TempDir tmp;
  ext_test::App app(tmp.path());
  std::string path;
  std::vector<std::string> argv;
  auto ext = platform::ext::make_process_extension(
      [&](const std::string& p, const std::vector<std::string>& a) {
        path = p;
        argv = a;
        return ENOENT;  // a failed exec comes back as a rejection
      });
  auto a = call(*ext, app, "restart");
  EXPECT_EQ(path, "/proc/self/exe");
  ASSERT_EQ(argv.size(), 1u);
  EXPECT_EQ(argv[0], fs::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, std::string("cannot restart: ") + std::strerror(ENOENT));
  EXPECT_FALSE(ext_test::invoke(*ext, app, "exit")->handled);
}

TEST(DeepLink, GetCurrentAnswersStartLinksOfTheSchemeOrNull) {
  ext_test::TempDir tmp;
  ext_test::App app(tmp.path());
  auto with = platform::ext::make_deep_link_extension(
      {.schemes = {"velmor"},
       .start_arguments = {"--flag", "velmor://auth/callback?x=1", "https://velmor.app",
                           "velmor:"}});
  EXPECT_EQ(call(*with, app, "get_current").value, Json::array({"velmor://auth/callback?x=1"}));

  auto without = platform::ext::make_deep_link_extension(
      {.schemes = {"velmor"}, .start_arguments = {"--flag"}});
  EXPECT_TRUE(call(*without, app, "get_current").value.is_null());
  EXPECT_FALSE(ext_test::invoke(*without, app, "register")->handled);
}

TEST(Shell, OpenHandsAllowedLinksToTheLauncherOnly) {
  ext_test::TempDir tmp;
  ext_test::App app(tmp.path());
  std::vector<std::string> opened;
  auto ext =
      platform::ext::make_shell_extension([&](const std::string& url) -> platform::Result<void> {
        opened.push_back(url);
        if (url.find("fail") != std::string::npos)
          return platform::make_error("shell", "no handler");
        return {};
      });
  EXPECT_TRUE(call(*ext, app, "open", {{"path", "https://velmor.app/login?desktop=4000"}}).ok);
  EXPECT_FALSE(call(*ext, app, "open", {{"path", "file:///etc/passwd"}}).ok);
  EXPECT_FALSE(call(*ext, app, "open", {{"path", "https://"}}).ok);
  EXPECT_FALSE(call(*ext, app, "open", Json::object()).ok);
  auto failed = call(*ext, app, "open", {{"path", "https://fail.example/"}});
  EXPECT_EQ(failed.value, "no handler");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://velmor.app/login?desktop=4000",
                                              "https://fail.example/"}));
  EXPECT_FALSE(ext_test::invoke(*ext, app, "execute")->handled);
}

TEST(Updater, GrantedCommandsAreNotAvailableInThisBuild) {
  ext_test::TempDir tmp;
  ext_test::App app(tmp.path());
  auto ext = platform::ext::make_updater_extension();
  for (const char* c : {"check", "download", "install", "download_and_install"}) {
    auto a = call(*ext, app, c);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, std::string("plugin:updater|") + c + " is not available in this build");
  }
}

}  // namespace
