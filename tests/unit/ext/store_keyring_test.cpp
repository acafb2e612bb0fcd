// The key of the encrypted store files: the private key file, the fallback to it when no Secret
// Service answers, and a real gnome-keyring, started unlocked on a private session bus of the
// test's own (so the tests never touch a developer's keyring).
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ext_harness.h"
#include "platform/ext/store.h"
#include "platform/ext/store_crypto.h"
#include "platform/ext/store_key.h"

extern char** environ;

namespace {

using ext_test::call;
using ext_test::invoke;
using ext_test::read_file;
using platform::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(StoreKeyFile, MadeOnceInAPrivateFolderAndReadAgain) {
  ext_test::TempDir tmp;
  const fs::path file = tmp.path() / "keys" / "store.key";
  auto made = platform::load_or_create_key_file(file);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(file), platform::StoreKey::kSize);

  // Loose modes are tightened; the key stays the same.
  ::chmod(file.c_str(), 0644);
  ::chmod(file.parent_path().c_str(), 0755);
  auto again = platform::load_or_create_key_file(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::memcmp((*made)->data(), (*again)->data(), platform::StoreKey::kSize), 0);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // A damaged key file opens nothing: it gets a new key.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "short";
  auto fresh = platform::load_or_create_key_file(file);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fs::file_size(file), platform::StoreKey::kSize);
}

// A child process, ended (SIGTERM, then reaped) when it goes.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Starts argv[0] from PATH with `env` added to ours; its standard input comes from `stdin_fd`
// (when >= 0), its standard output and error go to `log`, and `extra_fd` becomes its fd 3.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd,
            const fs::path& log, int extra_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  std::vector<std::string> all_env = env;
  for (char** e = environ; *e; ++e) all_env.emplace_back(*e);  // the first occurrence wins
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : all_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << argv[0] << ": " << std::strerror(rc) << " (scripts/setup installs it)";
  return rc == 0 ? pid : -1;
}

// A session bus of the test's own, with no service files (nothing is started behind the test's
// back), optionally with gnome-keyring's Secret Service on it, unlocked. The process's session
// bus address points at it for the test's length.
class PrivateSessionBus : public ::testing::Test {
 protected:
  void start_bus() {
    const fs::path config = tmp.path() / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    bus.pid =
        spawn({"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address=3"},
              {}, -1, tmp.path() / "bus.log", pipe_fds[1]);
    ::close(pipe_fds[1]);
    ASSERT_GT(bus.pid, 0);
    std::string line;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    ASSERT_FALSE(line.empty()) << read_file(tmp.path() / "bus.log");
    address = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  void start_keyring() {
    for (const char* d : {"kr-data", "kr-run", "kr-home"}) {
      fs::create_directories(tmp.path() / d);
      ::chmod((tmp.path() / d).c_str(), 0700);
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // A password on standard input unlocks (and first creates) the default "login" collection.
    keyring.pid =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
              {"DBUS_SESSION_BUS_ADDRESS=" + address,
               "XDG_DATA_HOME=" + (tmp.path() / "kr-data").string(),
               "XDG_RUNTIME_DIR=" + (tmp.path() / "kr-run").string(),
               "HOME=" + (tmp.path() / "kr-home").string()},
              pipe_fds[0], tmp.path() / "keyring.log");
    ::close(pipe_fds[0]);
    ASSERT_EQ(::write(pipe_fds[1], "test-password", 13), 13);
    ::close(pipe_fds[1]);
    ASSERT_GT(keyring.pid, 0);
    ASSERT_TRUE(wait_for_name("org.freedesktop.secrets")) << read_file(tmp.path() / "keyring.log");
  }

  bool wait_for_name(const char* name) {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!c) return false;
    bool owned = false;
    for (int i = 0; i < 500 && !owned; ++i) {
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) {
        gboolean b = FALSE;
        g_variant_get(r, "(b)", &b);
        owned = b;
        g_variant_unref(r);
      }
      if (!owned) std::this_thread::sleep_for(20ms);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return owned;
  }

  void SetUp() override {
    // GLib keeps the process's session connection (and libsecret its service) for good, so a
    // second private bus in one process would not be reached. CTest runs each test in a process
    // of its own; a run of the whole executable skips the later ones.
    static bool used = false;
    if (used) GTEST_SKIP() << "needs a process of its own (as ctest runs it)";
    used = true;
  }

  void TearDown() override {
    // The bus ends with the test: the process's connection to it must not end the process.
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
  }

  // One launch of the application on `data`, with "auth.json" encrypted by the default source.
  struct Launch {
    Launch(ext_test::App& app, const fs::path& key_file, std::vector<std::string>& lines) {
      core->set_diagnostics([&lines](std::string_view line) { lines.emplace_back(line); });
      platform::ext::StoreOptions options;
      options.encrypted_files = {"auth.json"};
      options.key_file = key_file;
      ext = platform::ext::make_store_extension(core, std::move(options));
      EXPECT_TRUE(ext->init(app));
    }
    std::shared_ptr<platform::StoreCore> core = std::make_shared<platform::StoreCore>();
    std::unique_ptr<platform::Extension> ext;
  };

  // Loads "auth.json", running the main loop until it answers.
  std::uint32_t load(Launch& launch) {
    auto a = invoke(*launch.ext, app, "load", {{"path", "auth.json"}});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!a->done && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, FALSE) || (std::this_thread::sleep_for(1ms), true);
    EXPECT_TRUE(a->done && a->ok) << a->value;
    return a->value.is_number() ? a->value.get<std::uint32_t>() : 0;
  }

  // Saves a token set through `first` and reads it back through a second launch.
  void round_trip() {
    Launch first(app, key_file, lines);
    const auto rid = load(first);
    ASSERT_TRUE(call(*first.ext, app, "set",
                     {{"rid", rid}, {"key", "refreshToken"}, {"value", "refresh-7c2e"}})
                    .ok);
    ASSERT_TRUE(call(*first.ext, app, "save", {{"rid", rid}}).ok);
    const std::string on_disk = read_file(data / "auth.json");
    EXPECT_TRUE(platform::looks_sealed(on_disk));
    EXPECT_EQ(on_disk.find("refresh-7c2e"), std::string::npos);

    Launch second(app, key_file, lines);
    const auto again = load(second);
    EXPECT_EQ(call(*second.ext, app, "get", {{"rid", again}, {"key", "refreshToken"}}).value,
              Json::array({"refresh-7c2e", true}));
  }

  ext_test::TempDir tmp;
  fs::path data = tmp.path() / "data" / "app.id";
  fs::path key_file = tmp.path() / "data" / "app.id.keys" / "store.key";
  ext_test::App app{data};
  std::vector<std::string> lines;
  std::string address;
  Child bus, keyring;
};

TEST_F(PrivateSessionBus, WithoutASecretServiceTheKeyGoesToAPrivateKeyFileWithOneLine) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  round_trip();
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  // One line per launch, each saying the keyring was not found and where the key is.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("[store] the keyring was not found (")) << line;
    EXPECT_TRUE(line.ends_with("; the store key is kept in " + key_file.string() + "\n")) << line;
  }
}

TEST_F(PrivateSessionBus, ARealKeyringKeepsTheKeyAndNoKeyFileIsMade) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_keyring());
  round_trip();
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_TRUE(lines.empty()) << lines[0];
  // The key is the keyring's item for this application.
  static const SecretSchema schema = {
      "test.app.StoreKey",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  GError* error = nullptr;
  gchar* stored =
      secret_password_lookup_sync(&schema, nullptr, &error, "application", "test.app", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(std::strlen(stored), 44u);  // 32 bytes in base64
  secret_password_free(stored);
}

}  // namespace
