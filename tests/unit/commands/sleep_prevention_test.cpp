#include "commands/sleep_prevention.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake program lives in tests/fakes, beside this file's folder.
fs::path fake_program() {
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "fakes" /
         "fake-systemd-inhibit";
}

// /proc/<pid>/stat: state letter and process group; nullopt when the pid is gone (reaped).
struct ProcStat {
  char state;
  pid_t pgid;
};
std::optional<ProcStat> proc_stat(pid_t pid) {
  std::string text;
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return std::nullopt;  // the process went away while we read (ESRCH)
  }
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  ProcStat s{};
  pid_t ppid;
  rest >> s.state >> ppid >> s.pgid;
  return s;
}

// Live (not zombie) processes whose group is `pgid`.
std::vector<pid_t> live_in_group(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto s = proc_stat(pid);
    if (s && s->pgid == pgid && s->state != 'Z' && s->state != 'X') out.push_back(pid);
  }
  return out;
}

// The fake's command ("sleep infinity") is running in group `pgid`, beside the fake itself.
bool running_sleep_in_group(pid_t pgid) {
  auto live = live_in_group(pgid);
  if (live.size() != 2) return false;
  for (pid_t pid : live) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == "sleep") return true;
  }
  return false;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class SleepPrevention : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "sleep-prevention-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    fs::create_directory(dir_ / "bin");
    fs::create_directory(dir_ / "empty");
    fs::create_symlink(fake_program(), dir_ / "bin" / "systemd-inhibit");
    log_ = dir_ / "log";
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    use_fake(true);
    ::setenv("FAKE_INHIBIT_LOG", log_.c_str(), 1);
    ::unsetenv("FAKE_INHIBIT_EXIT");
  }
  void TearDown() override {
    allow_sleep_and_wait();
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_INHIBIT_LOG");
    ::unsetenv("FAKE_INHIBIT_EXIT");
    fs::remove_all(dir_);
  }
  // The fake first on PATH, or a PATH where no such program exists.
  void use_fake(bool on) {
    std::string p = on ? (dir_ / "bin").string() + ":" + old_path_ : (dir_ / "empty").string();
    ::setenv("PATH", p.c_str(), 1);
  }
  std::vector<std::string> log_lines() {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void allow_sleep_and_wait() {
    if (!state_.child) return;
    pid_t pid = *state_.child;
    velmor::allow_sleep(state_);
    eventually([&] { return !proc_stat(pid); });
  }

  fs::path dir_, log_;
  std::string old_path_;
  velmor::CaffeinateState state_;
};

TEST_F(SleepPrevention, TwoStartsHoldOneGroupThatAllowSleepKillsAndReaps) {
  velmor::prevent_sleep(state_);
  velmor::prevent_sleep(state_);
  ASSERT_TRUE(state_.child.has_value());
  const pid_t pid = *state_.child;
  ASSERT_TRUE(eventually([&] { return log_lines().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return running_sleep_in_group(pid); }))
      << "the program and its command, in one group";
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::to_string(pid) + " " + std::to_string(pid) +
                          " [--what=idle:sleep] [--who=Velmor] [--why=Ride in progress]"
                          " [sleep] [infinity]");

  velmor::allow_sleep(state_);
  EXPECT_FALSE(state_.child.has_value());  // out of the state at once
  EXPECT_TRUE(eventually([&] { return live_in_group(pid).empty(); }));
  EXPECT_TRUE(eventually([&] { return !proc_stat(pid); })) << "left a zombie";

  velmor::allow_sleep(state_);  // nothing held: nothing happens
  EXPECT_FALSE(state_.child.has_value());
}

TEST_F(SleepPrevention, ChildHoldsNoneOfOurDescriptors) {
  // A socket as the phone link leaves it: inheritable (no close-on-exec).
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  const std::string ours = fs::read_symlink("/proc/self/fd/" + std::to_string(sock)).string();
  velmor::prevent_sleep(state_);
  ASSERT_TRUE(state_.child.has_value());
  const pid_t pid = *state_.child;
  ASSERT_TRUE(eventually([&] { return running_sleep_in_group(pid); }));
  std::vector<std::string> held;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    held.push_back(fs::read_symlink(e.path(), ec).string());
  }
  EXPECT_EQ(std::count(held.begin(), held.end(), ours), 0) << ours;
  ::close(sock);
  allow_sleep_and_wait();
}

TEST_F(SleepPrevention, MissingProgramIsSilentAndALaterStartWorks) {
  use_fake(false);
  velmor::prevent_sleep(state_);
  EXPECT_FALSE(state_.child.has_value());
  velmor::prevent_sleep(state_);
  EXPECT_FALSE(state_.child.has_value());
  EXPECT_TRUE(log_lines().empty());

  use_fake(true);
  velmor::prevent_sleep(state_);
  ASSERT_TRUE(state_.child.has_value());
  EXPECT_TRUE(eventually([&] { return log_lines().size() == 1; }));
}

TEST_F(SleepPrevention, ChildThatEndedByItselfStaysHeldUntilAllowSleep) {
  ::setenv("FAKE_INHIBIT_EXIT", "1", 1);
  velmor::prevent_sleep(state_);
  ASSERT_TRUE(state_.child.has_value());
  const pid_t pid = *state_.child;
  ASSERT_TRUE(eventually([&] {
    auto s = proc_stat(pid);
    return s && s->state == 'Z';
  })) << "ended, and not reaped while held";
  velmor::prevent_sleep(state_);
  EXPECT_EQ(state_.child, pid);
  EXPECT_EQ(log_lines().size(), 1u);

  velmor::allow_sleep(state_);
  EXPECT_TRUE(eventually([&] { return !proc_stat(pid); }));
}

TEST_F(SleepPrevention, HeldChildOutlivesTheApplication) {
  // A process that starts the child and exits without allow_sleep stands in for the application.
  pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    velmor::CaffeinateState state;
    velmor::prevent_sleep(state);
    ::_exit(state.child ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(eventually([&] { return log_lines().size() == 1; }));
  const pid_t child = std::stoi(log_lines()[0]);

  EXPECT_TRUE(eventually([&] { return running_sleep_in_group(child); }));
  EXPECT_TRUE(proc_stat(child).has_value() && proc_stat(child)->state != 'Z');
  ::kill(-child, SIGKILL);
  eventually([&] { return live_in_group(child).empty(); });
}

}  // namespace
