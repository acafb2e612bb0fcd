#include "platform/ext/process.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/engine_env.h"
#include "platform/ext/ext_util.h"
#include "platform/log_value.h"
#include "platform/process_exit.h"

namespace platform::ext {

namespace {
// What the web engine's processes and the other children get to end before the exec.
constexpr std::chrono::milliseconds kChildGrace{2000};
}  // namespace

int exec_program(const std::string& path, const std::vector<std::string>& argv) {
  // Asked first, while the run is whole: a file that cannot be run leaves everything as it was.
  if (::access(path.c_str(), X_OK) != 0) return errno;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The rider's environment: the new image sets what it needs for the engine itself, and tells
  // its own additions from the rider's by their absence.
  std::vector<std::string> env = rider_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The run ends as an exit ends it (its hooks end the held child processes and remove its
  // files); the children that remain (the web engine's processes) are ended and reaped, since
  // the new image would never collect them.
  run_exit_hooks();
  end_child_processes(kChildGrace);
  std::fflush(nullptr);
  // The new image starts clean: no socket or file of this process survives the exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path.c_str(), args.data(), envp.data());
  // Too late to go back: the windows have lost their web processes and the tray its icon.
  const int err = errno;
  std::fprintf(stderr, "[process] restart failed after the run had ended: %s\n",
               log_value(std::strerror(err)).c_str());
  exit_process(1);
}

std::filesystem::path running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

namespace {

class ProcessExtension final : public Extension {
 public:
  explicit ProcessExtension(ProcessOptions options) : options_(std::move(options)) {
    if (options_.executable.empty()) options_.executable = running_executable();
  }
  std::string_view name() const override { return "process"; }

  bool invoke(AppHandle&, std::string_view command, InvokeRequest& req) override {
    if (command != "restart") return false;
    if (options_.executable.empty()) {
      reject_text(req, "cannot restart: the executable's path is unknown");
      return true;
    }
    // argv[0] is the executable's own path, so the new process looks like a plain start; the
    // original arguments are dropped on purpose.
    const std::string path = options_.executable.string();
    int err = options_.exec(path, {path});
    reject_text(req, std::string("cannot restart: ") + std::strerror(err));
    return true;
  }

 private:
  ProcessOptions options_;
};

}  // namespace

std::unique_ptr<Extension> make_process_extension(ProcessOptions options) {
  return std::make_unique<ProcessExtension>(std::move(options));
}

}  // namespace platform::ext
