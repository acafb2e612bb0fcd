/*
 * Checks the helper process that keeps the machine awake, using real processes and a fake helper
 * found on PATH. prevent_sleep starts it and keeps its pid and a pipe end in the state;
 * allow_sleep ends it and clears the state. The tests look on from outside: through /proc for
 * process state, groups and descriptors, through the fake's log for starts, and through a
 * redirected standard error for messages. Since processes start and end in their own time, most
 * checks poll with eventually().
 */
#include "commands/sleep_prevention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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

// Handed to posix_spawnp in the last test, so that the program it starts sees the variables set
// just before.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake helper lives in tests/fakes, beside this file's folder.
fs::path fake_program() {
  // The three parent_path() calls go from this file to its folder, then to unit, then to tests.
  // The path comes from __FILE__, so the source tree has to be present when the tests run.
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "fakes" /
         "fake-sleep-helper";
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
  // The program name stands in parentheses and may itself contain spaces or ")", so fields are
  // counted from the last one. In "42 (a) b) S 1 42", close + 2 lands on "S", followed by the
  // parent 1 and the group 42. A file that could not be opened leaves text empty and ends here
  // too.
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
    // /proc also holds entries that are not processes; only all-digit names are pids, and
    // std::stoi would throw on a name without leading digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto s = proc_stat(pid);
    if (s && s->pgid == pgid && s->state != 'Z' && s->state != 'X') out.push_back(pid);
  }
  return out;
}

// The fake holds on in group `pgid`: its "cat" reads the pipe, beside the fake itself.
bool holding_on_in_group(pid_t pgid) {
  auto live = live_in_group(pgid);
  // Two live processes are not enough by themselves: comm becomes "cat" only once that program is
  // executed, so a child that has merely been forked does not count yet.
  if (live.size() != 2) return false;
  for (pid_t pid : live) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == "cat") return true;
  }
  return false;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// (target, open for writing) of each descriptor of `pid`.
std::vector<std::pair<std::string, bool>> descriptors_of(pid_t pid) {
  std::vector<std::pair<std::string, bool>> out;
  const fs::path proc = "/proc/" + std::to_string(pid);
  for (const auto& e : fs::directory_iterator(proc / "fd")) {
    std::error_code ec;
    // A descriptor can close between the listing and this read; the error code turns that into an
    // empty target instead of an exception.
    std::string target = fs::read_symlink(e.path(), ec).string();
    std::istringstream info(read_file(proc / "fdinfo" / e.path().filename()));
    std::string key, flags;
    // Skips word by word to the one after "flags:".
    while (info >> key && key != "flags:") {
    }
    info >> flags;  // octal
    // The low two bits of the open flags are the access mode: 0 is read-only, 1 write-only, 2
    // read-write, so anything but 0 can write. Octal 0100001 & 3 gives 1, hence writable.
    out.emplace_back(target, (std::stoi(flags.empty() ? "0" : flags, nullptr, 8) & 3) != 0);
  }
  return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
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
    // The link gives the fake the name the tests look up on PATH; the "empty" folder serves for
    // the case where no such program is found.
    fs::create_symlink(fake_program(), dir_ / "bin" / "sleep-helper");
    log_ = dir_ / "log";
    // Copied into a string because the setenv call in use_fake may invalidate the pointer getenv
    // returned.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    use_fake(true);
    ::setenv("FAKE_HELPER_LOG", log_.c_str(), 1);
    ::unsetenv("FAKE_HELPER_EXIT");
    // Our standard error, which the helper shares, into a file of the test's own.
    std::fflush(stderr);
    saved_stderr_ = ::dup(2);
    // O_APPEND lets this process and the helper write to the file without overwriting each other.
    // O_CLOEXEC applies to this descriptor only: the copy dup2 puts at 2 does not have it, so the
    // helper still inherits standard error.
    int f = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ::dup2(f, 2);
    ::close(f);
  }
  void TearDown() override {
    // Comes first, while standard error still points to the test's file and the directory still
    // exists, so a helper left by a failed test is gone before both are taken away.
    allow_sleep_and_wait();
    std::fflush(stderr);
    ::dup2(saved_stderr_, 2);
    ::close(saved_stderr_);
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_HELPER_LOG");
    ::unsetenv("FAKE_HELPER_EXIT");
    fs::remove_all(dir_);
  }
  std::vector<std::string> said() {
    std::istringstream in(read_file(dir_ / "stderr"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The fake first on PATH, or a PATH where no such program exists.
  void use_fake(bool on) {
    // The old PATH stays behind the fake's folder, so that ordinary programs such as cat are still
    // found. The other setting replaces it entirely.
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
    // Copied first, because allow_sleep empties the state at once while the process is ended and
    // reaped afterwards; only then does its /proc entry vanish.
    pid_t pid = state_.child->pid;
    velmor::allow_sleep(state_);
    eventually([&] { return !proc_stat(pid); });
  }

  fs::path dir_, log_;
  std::string old_path_;
  int saved_stderr_ = -1;
  // Found on PATH, as a name: the fake's folder comes first on it.
  velmor::CaffeinateState state_{{"sleep-helper", {"sleep-helper", "--sleep-prevention"}}};
};

constexpr const char* kNotStarted =
    "[prevent_sleep] cannot start the sleep-prevention helper (No such file or directory): "
    "neither the screen nor suspend is held off";

TEST_F(SleepPrevention, TwoStartsHoldOneGroupThatAllowSleepKillsAndReaps) {
  velmor::prevent_sleep(state_);
  velmor::prevent_sleep(state_);
  ASSERT_TRUE(state_.child.has_value());
  const pid_t pid = state_.child->pid;
  // The fake writes its line some time after prevent_sleep returns, so the log has to be waited
  // for. One line after two calls means the second started nothing.
  ASSERT_TRUE(eventually([&] { return log_lines().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return holding_on_in_group(pid); }))
      << "the helper and what it holds on with, in one group";
  // The child leads a group of its own. Signalling that group reaches both the helper and its cat,
  // and cannot reach the test process, which is in another one.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::to_string(pid) + " " + std::to_string(pid) + " [--sleep-prevention]");

  velmor::allow_sleep(state_);
  EXPECT_FALSE(state_.child.has_value());  // out of the state at once
  EXPECT_TRUE(eventually([&] { return live_in_group(pid).empty(); }));
  // Needed besides the check above, since live_in_group leaves zombies out and would be satisfied
  // by a child that ended but was never reaped.
  EXPECT_TRUE(eventually([&] { return !proc_stat(pid); })) << "left a zombie";
  EXPECT_EQ(said(), std::vector<std::string>{}) << "a child we ended is no news";

  velmor::allow_sleep(state_);  // nothing held: nothing happens
  EXPECT_FALSE(state_.child.has_value());
}

TEST_F(SleepPrevention, ChildHoldsThePipeAndNoneOfOurOtherDescriptors) {
  // A socket as the phone link leaves it: inheritable (no close-on-exec).
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // The link text names the kernel object, for example "socket:[n]", so it can be compared across
  // processes whatever number the descriptor has there.
  const std::string ours = fs::read_symlink("/proc/self/fd/" + std::to_string(sock)).string();
  velmor::prevent_sleep(state_);
  ASSERT_TRUE(state_.child.has_value());
  const pid_t pid = state_.child->pid;
  // Waits until the fake is really running: close-on-exec descriptors disappear only at exec, and
  // before that the child would still show them.
  ASSERT_TRUE(eventually([&] { return holding_on_in_group(pid); }));
  const std::string pipe =
      fs::read_symlink("/proc/self/fd/" + std::to_string(state_.child->lifeline)).string();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/3").string(), pipe);
  // Both ends of a pipe have the same link text, so the access mode has to tell them apart: the
  // child may hold the reading end but not the writing one.
  for (const auto& [target, writable] : descriptors_of(pid)) {
    EXPECT_NE(target, ours);
    // Holding the end that we hold, it would never see the pipe hang up.
    EXPECT_FALSE(target == pipe && writable) << "the pipe's other end";
  }
  ::close(sock);
}

TEST_F(SleepPrevention, MissingProgramIsSaidAtEachStartAndALaterStartWorks) {
  use_fake(false);
  velmor::prevent_sleep(state_);
  EXPECT_FALSE(state_.child.has_value());
  // A failed start leaves the state empty, so the next call tries again and reports again, which
  // gives two messages for two calls.
  velmor::prevent_sleep(state_);
  EXPECT_FALSE(state_.child.has_value());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(said(), (std::vector<std::string>{kNotStarted, kNotStarted}));

  use_fake(true);
  velmor::prevent_sleep(state_);
  ASSERT_TRUE(state_.child.has_value());
  EXPECT_TRUE(eventually([&] { return log_lines().size() == 1; }));
}

TEST_F(SleepPrevention, ChildThatEndsByItselfIsSaidOnceAndStaysHeldUntilAllowSleep) {
  ::setenv("FAKE_HELPER_EXIT", "3", 1);
  velmor::prevent_sleep(state_);
  ASSERT_TRUE(state_.child.has_value());
  const pid_t pid = state_.child->pid;
  // State Z means ended but not yet waited for. As long as that holds, the kernel cannot give the
  // pid to another process, so the pid in the state still means this child.
  ASSERT_TRUE(eventually([&] {
    auto s = proc_stat(pid);
    return s && s->state == 'Z';
  })) << "ended, and not reaped while held";
  const std::string ended =
      "[prevent_sleep] the sleep-prevention helper ended during the ride (exit status 3): the "
      "screen may blank and the machine may sleep";
  ASSERT_TRUE(eventually([&] { return !said().empty(); }));
  velmor::prevent_sleep(state_);
  // A held child blocks a new start even when it has ended, so the helper is neither restarted nor
  // logged a second time.
  EXPECT_EQ(state_.child->pid, pid);
  EXPECT_EQ(log_lines().size(), 1u);

  velmor::allow_sleep(state_);
  EXPECT_TRUE(eventually([&] { return !proc_stat(pid); }));
  // One message in all: the second prevent_sleep and the final allow_sleep add none.
  EXPECT_EQ(said(), std::vector<std::string>{ended});
}

TEST_F(SleepPrevention, HeldChildEndsWithTheApplication) {
  // A process that starts the child and exits without allow_sleep stands in for the
  // application; before it goes it starts another program that inherits whatever it may (as the
  // page engine's processes do), which must not keep the pipe open.
  const fs::path other_log = dir_ / "other";
  pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    velmor::CaffeinateState state{{"sleep-helper", {"sleep-helper", "--sleep-prevention"}}};
    velmor::prevent_sleep(state);
    // _exit leaves the forked copy without running destructors or the test framework's exit code.
    // The state is never cleaned up, so only the kernel closing the pipe can tell the helper that
    // the application is gone.
    if (!state.child) ::_exit(1);
    ::setenv("FAKE_HELPER_LOG", other_log.c_str(), 1);
    // The shell logs its own pid with $$, then exec replaces it with sleep under the same pid, so
    // the number read from the log is the process to kill at the end. The strings are arrays
    // because argv takes non-const char pointers.
    char sh[] = "sh", c[] = "-c", script[] = "echo $$ >> \"$FAKE_HELPER_LOG\"; exec sleep 60";
    char* argv[] = {sh, c, script, nullptr};
    pid_t other = -1;
    ::_exit(posix_spawnp(&other, "sh", nullptr, nullptr, argv, environ) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  // Status 0 means that both the helper and the other program were started.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(eventually([&] { return log_lines().size() == 1; }));
  // stoi stops at the first space, so it yields the pid at the start of the log line.
  const pid_t child = std::stoi(log_lines()[0]);
  ASSERT_TRUE(eventually([&] { return !read_file(other_log).empty(); }));
  const pid_t other = std::stoi(read_file(other_log));

  // The other program is still asleep at this point, so a pipe end inherited by it would keep the
  // helper alive and fail this check. The helper is not our child and cannot be waited for, hence
  // the look through /proc.
  EXPECT_TRUE(eventually([&] { return live_in_group(child).empty(); }))
      << "the helper outlived the application";
  ::kill(other, SIGKILL);
  ::kill(-child, SIGKILL);
}

}  // namespace
