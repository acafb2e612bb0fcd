#pragma once
// How the process ends when it ends through the framework: the exit hooks, the exit itself and the
// start-up failure. Any thread.
#include <functional>
#include <string>

namespace platform {

// Hooks run (last registered first) when the process ends through the framework: the normal
// exit, a fatal start-up error. Any thread may register.
void at_process_exit(std::function<void()> hook);
// Runs the exit hooks, flushes stdio and ends the process with `code` (no static destructors:
// worker threads may still run).
[[noreturn]] void exit_process(int code);

// Writes one line "<what>: <detail>" to standard error and ends the process with code 101.
[[noreturn]] void fatal_startup_error(const std::string& what, const std::string& detail);

}  // namespace platform
