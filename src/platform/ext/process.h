#pragma once
// The process extension ("process"): "restart" replaces the running program by a fresh start of
// its executable, by the path resolved when the process started, with no arguments. Exit is not
// offered. Main thread.
//
// The path is taken at start because an installed update is renamed over the executable: from
// then on /proc/self/exe names the old, deleted file, and a start from it would run the old
// version again.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace platform::ext {

// Replaces the process image; returns only on failure, with the errno of the failed exec.
using ExecFn = std::function<int(const std::string& path, const std::vector<std::string>& argv)>;
// execv, after the run has ended as an exit ends it (the exit hooks, then every child process
// ended and reaped). A file that cannot be run is refused first, with nothing ended; an exec
// that fails after the run has ended writes one line and ends the process with code 1.
int exec_program(const std::string& path, const std::vector<std::string>& argv);

// The running executable's absolute path (/proc/self/exe resolved); empty when it cannot be read.
// Call it at start, before an update can replace the file.
std::filesystem::path running_executable();

struct ProcessOptions {
  // The executable to start again, as resolved at start. Empty: running_executable(), resolved
  // when the extension is made.
  std::filesystem::path executable{};
  ExecFn exec = exec_program;
};

std::unique_ptr<Extension> make_process_extension(ProcessOptions options = {});

}  // namespace platform::ext
