#pragma once
// The process extension ("process"): "restart" replaces the running program by a fresh start of
// the same executable (/proc/self/exe) with no arguments. Exit is not offered. Main thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace platform::ext {

// Replaces the process image; returns only on failure, with the errno of the failed exec.
using ExecFn = std::function<int(const std::string& path, const std::vector<std::string>& argv)>;
int exec_program(const std::string& path, const std::vector<std::string>& argv);  // execv

std::unique_ptr<Extension> make_process_extension(ExecFn exec = exec_program);

}  // namespace platform::ext
