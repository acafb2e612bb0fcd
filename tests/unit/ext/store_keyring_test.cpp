// The keys of the encrypted store files: the private key file, the fallback to it when no Secret
// Service answers, and a real gnome-keyring on a private session bus of the test's own (so the
// tests never touch a developer's keyring), run after run: unlocked, locked over D-Bus, with its
// unlock prompt dismissed by a prompter of the test's own, or appearing after a run without it.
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
#include <optional>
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

  // `login`: a password on standard input unlocks (and first creates) the default "login"
  // collection; without it the keyring has no default collection.
  void start_keyring(bool login = true) {
    for (const char* d : {"kr-data", "kr-run", "kr-home"}) {
      fs::create_directories(tmp.path() / d);
      ::chmod((tmp.path() / d).c_str(), 0700);
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground",
                                     "--components=secrets"};
    if (login) argv.push_back("--unlock");
    keyring.pid = spawn(argv,
                        {"DBUS_SESSION_BUS_ADDRESS=" + address,
                         "XDG_DATA_HOME=" + (tmp.path() / "kr-data").string(),
                         "XDG_RUNTIME_DIR=" + (tmp.path() / "kr-run").string(),
                         "HOME=" + (tmp.path() / "kr-home").string()},
                        pipe_fds[0], tmp.path() / "keyring.log");
    ::close(pipe_fds[0]);
    if (login) ASSERT_EQ(::write(pipe_fds[1], kPassword, std::strlen(kPassword)), 13);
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
    if (control_) {
      g_dbus_connection_close_sync(control_, nullptr, nullptr);
      g_object_unref(control_);
    }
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

  static constexpr const char* kPassword = "test-password";
  static constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

  // A connection of the test's own to the private bus, for what a rider or the desktop does.
  GDBusConnection* control() {
    if (!control_) {
      GError* error = nullptr;
      control_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      EXPECT_NE(control_, nullptr) << error->message;
    }
    return control_;
  }

  GVariant* call_keyring(const char* interface, const char* method, GVariant* args,
                         const char* path = "/org/freedesktop/secrets") {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(control(), "org.freedesktop.secrets", path, interface, method,
                                    args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return reply;
  }

  // Locks the login collection, as a screen lock or a keyring manager does; no prompt.
  void lock() {
    GVariant* r = call_keyring("org.freedesktop.Secret.Service", "Lock",
                               g_variant_new_parsed("([%o],)", kLogin));
    if (r) g_variant_unref(r);
  }

  // Unlocks it with its password, as the desktop does at login; no prompt.
  void unlock() {
    GVariant* opened = call_keyring("org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")));
    ASSERT_NE(opened, nullptr);
    const char* session = nullptr;
    GVariant* output = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::strlen(kPassword), 1),
        "text/plain");
    GVariant* r =
        call_keyring("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                     "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLogin, secret));
    if (r) g_variant_unref(r);
    g_variant_unref(output);
    g_variant_unref(opened);
  }

  ext_test::TempDir tmp;
  GDBusConnection* control_ = nullptr;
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

// The desktop's prompter, as the keyring reaches it (its private prompter interface on the bus):
// every prompt is counted and answered as a rider who presses Escape does.
class DismissingPrompter {
 public:
  explicit DismissingPrompter(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(connection_, nullptr) << error->message;
    if (!connection_) return;
    node_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&DismissingPrompter::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/gnome/keyring/Prompter",
                                      node_->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    EXPECT_NE(r, nullptr);
    if (r) g_variant_unref(r);
  }
  ~DismissingPrompter() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node_) g_dbus_node_info_unref(node_);
  }

  int prompts = 0;  // prompts shown to the rider

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.gnome.keyring.internal.Prompter'>"
      "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
      "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
      "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
      "</interface></node>";
  static constexpr const char* kCallback = "org.gnome.keyring.internal.Prompter.Callback";

  static void on_call(GDBusConnection* c, const char* sender, const char*, const char*,
                      const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<DismissingPrompter*>(data);
    const char* callback = nullptr;
    g_variant_get_child(params, 0, "&o", &callback);
    const std::string to = sender, path = callback;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Ready for the prompt; the prompt answered "no" (cancelled); the end of prompting.
    if (std::string_view(method) == "BeginPrompting") {
      g_dbus_connection_call(c, to.c_str(), path.c_str(), kCallback, "PromptReady",
                             g_variant_new("(sa{sv}s)", "", nullptr, ""), nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    } else if (std::string_view(method) == "PerformPrompt") {
      ++self->prompts;
      g_dbus_connection_call(c, to.c_str(), path.c_str(), kCallback, "PromptReady",
                             g_variant_new("(sa{sv}s)", "no", nullptr, ""), nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    } else if (std::string_view(method) == "StopPrompting") {
      g_dbus_connection_call(c, to.c_str(), path.c_str(), kCallback, "PromptDone", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

// The keyring as a run finds it, set up by the test before the run.
enum class Ring {
  kNone,          // no Secret Service on the bus
  kUnlocked,      // running, the login collection unlocked
  kLocked,        // running, the login collection locked
  kNoCollection,  // running with no default collection
};

// One run of the application and what must hold after it.
struct Step {
  const char* what;
  Ring ring;
  const char* reads;     // the refresh token its first load gives (nullptr: none)
  const char* signs_in;  // the refresh token a sign-in of this run saves, or nullptr
  bool key_file;         // a key file is there after the run
  const char* line;      // the start of the run's one diagnostic line (nullptr: no line)
  int kept_aside = 0;    // files kept aside, all runs so far
  int prompts = 0;       // prompts shown (counted where the scenario has a prompter)
};

// Runs of the application, one after another, on the same data folder, key file and keyring.
using Runs = std::vector<Step>;

constexpr const char* kLockedLine =
    "[store] the keyring is locked and its unlock prompt was dismissed; until it is unlocked, "
    "the store key is kept in ";
constexpr const char* kMovedLine = "[store] the store key moved from ";
constexpr const char* kNotFoundLine = "[store] the keyring was not found (";
constexpr const char* kRefusedLine =
    "[store] the keyring refused to keep the store key (it has no default collection); the "
    "store key is kept in ";

class KeyringRuns : public PrivateSessionBus {
 protected:
  // Brings the keyring to `ring`; a keyring that is running stays running.
  void set_up(Ring ring) {
    if (ring == Ring::kNone) {
      ASSERT_LT(keyring.pid, 0) << "a keyring cannot leave the bus within a test";
      return;
    }
    if (keyring.pid < 0) {
      ASSERT_NO_FATAL_FAILURE(start_keyring(ring != Ring::kNoCollection));
      locked_ = false;
    }
    if (ring == Ring::kLocked && !locked_) lock();
    if (ring == Ring::kUnlocked && locked_) ASSERT_NO_FATAL_FAILURE(unlock());
    locked_ = ring == Ring::kLocked;
  }

  int kept_aside() const {
    int n = 0;
    for (auto& e : fs::directory_iterator(data))
      n += e.path().filename().string().starts_with("auth.json.unreadable-");
    return n;
  }

  // Each run: the keyring set up, one launch that loads "auth.json" and may sign in, then the
  // checks of the step. `prompter`: a desktop prompter that dismisses every prompt counts them.
  void play(const Runs& runs, bool prompter = false) {
    ASSERT_NO_FATAL_FAILURE(start_bus());
    std::optional<DismissingPrompter> rider;
    if (prompter) rider.emplace(address);
    for (const Step& step : runs) {
      SCOPED_TRACE(step.what);
      ASSERT_NO_FATAL_FAILURE(set_up(step.ring));
      lines.clear();
      if (rider) rider->prompts = 0;
      Launch run(app, key_file, lines);
      const auto rid = load(run);
      EXPECT_EQ(call(*run.ext, app, "get", {{"rid", rid}, {"key", "refreshToken"}}).value,
                step.reads ? Json::array({step.reads, true}) : Json::array({nullptr, false}));
      if (step.signs_in) {
        for (auto [k, v] :
             {std::pair{"accessToken", "a.b.c"}, std::pair{"refreshToken", step.signs_in},
              std::pair{"email", "rider@example.com"}})
          ASSERT_TRUE(call(*run.ext, app, "set", {{"rid", rid}, {"key", k}, {"value", v}}).ok);
        const auto saved = call(*run.ext, app, "save", {{"rid", rid}});
        ASSERT_TRUE(saved.ok) << saved.value;
      }
      EXPECT_EQ(fs::exists(key_file), step.key_file);
      EXPECT_EQ(kept_aside(), step.kept_aside);
      if (rider) EXPECT_EQ(rider->prompts, step.prompts);
      // The line of the key (keeping a file aside has a line of its own); no token in any.
      std::vector<std::string> key_lines;
      for (const auto& l : lines) {
        EXPECT_EQ(l.find("refresh-"), std::string::npos) << l;
        if (l.find("kept it aside") == std::string::npos) key_lines.push_back(l);
      }
      if (!step.line) {
        EXPECT_TRUE(key_lines.empty()) << key_lines[0];
        continue;
      }
      ASSERT_EQ(key_lines.size(), 1u) << (key_lines.empty() ? "no line" : key_lines[1]);
      EXPECT_TRUE(key_lines[0].starts_with(step.line)) << key_lines[0];
      EXPECT_TRUE(key_lines[0].ends_with(key_file.string() + "\n") ||
                  key_lines[0].ends_with(key_file.string() + " into the keyring\n"))
          << key_lines[0];
    }
  }

  bool locked_ = false;
};

TEST_F(KeyringRuns, UnlockedThenLockedThenUnlocked) {
  play({
      {"unlocked: a sign-in", Ring::kUnlocked, nullptr, "refresh-1", false, nullptr},
      {"locked: the file stays sealed, no key is made", Ring::kLocked, nullptr, nullptr, false,
       kLockedLine},
      {"unlocked again: the file opens", Ring::kUnlocked, "refresh-1", nullptr, false, nullptr},
      {"locked again: the same line", Ring::kLocked, nullptr, nullptr, false, kLockedLine},
      {"unlocked once more", Ring::kUnlocked, "refresh-1", nullptr, false, nullptr},
  });
}

TEST_F(KeyringRuns, ASignInWhileLockedSurvivesTheNextUnlockedRun) {
  play({
      {"unlocked: a sign-in", Ring::kUnlocked, nullptr, "refresh-1", false, nullptr},
      {"locked: signs in again; the old file is kept aside", Ring::kLocked, nullptr, "refresh-2",
       true, kLockedLine, 1},
      {"unlocked: the new sign-in opens; its key moves into the keyring", Ring::kUnlocked,
       "refresh-2", nullptr, false, kMovedLine, 1},
      {"unlocked: the same, with nothing to move", Ring::kUnlocked, "refresh-2", nullptr, false,
       nullptr, 1},
      {"locked: both keys are out of reach", Ring::kLocked, nullptr, nullptr, false, kLockedLine,
       1},
      {"unlocked: still the new sign-in", Ring::kUnlocked, "refresh-2", nullptr, false, nullptr, 1},
  });
}

TEST_F(KeyringRuns, NoKeyringThenTheKeyringAppears) {
  play({
      {"no keyring: a sign-in goes to the key file", Ring::kNone, nullptr, "refresh-1", true,
       kNotFoundLine},
      {"the keyring appears: the key moves into it", Ring::kUnlocked, "refresh-1", nullptr, false,
       kMovedLine},
      {"locked: the keyring holds the only copy", Ring::kLocked, nullptr, nullptr, false,
       kLockedLine},
      {"unlocked: the file opens", Ring::kUnlocked, "refresh-1", nullptr, false, nullptr},
  });
}

TEST_F(KeyringRuns, ADismissedPromptIsShownOnceAndLosesNothing) {
  play(
      {
          {"unlocked: a sign-in, no prompt", Ring::kUnlocked, nullptr, "refresh-1", false, nullptr,
           0, 0},
          {"locked: one prompt, dismissed", Ring::kLocked, nullptr, nullptr, false, kLockedLine, 0,
           1},
          {"locked: one prompt, dismissed, then a sign-in", Ring::kLocked, nullptr, "refresh-2",
           true, kLockedLine, 1, 1},
          {"unlocked: the sign-in opens, no prompt", Ring::kUnlocked, "refresh-2", nullptr, false,
           kMovedLine, 1, 0},
      },
      /*prompter=*/true);
}

TEST_F(KeyringRuns, AKeyringWithoutADefaultCollectionRefusesTheKey) {
  play({
      {"a sign-in goes to the key file", Ring::kNoCollection, nullptr, "refresh-1", true,
       kRefusedLine},
      {"the next run opens it with the key file", Ring::kNoCollection, "refresh-1", nullptr, true,
       kRefusedLine},
  });
}

}  // namespace
