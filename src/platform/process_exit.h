#pragma once
// How the process ends when it ends through the framework: the exit hooks, the exit itself, the
// end of a run before the process image is replaced, and the start-up failure. Any thread.
#include <chrono>
#include <functional>
#include <string>

namespace platform {

// Hooks run (last registered first) when the process ends through the framework: the normal
// exit, a terminating signal, a restart (before the exec), a fatal start-up error. They end what
// the run owns outside the process (child processes, files). Any thread may register.
void at_process_exit(std::function<void()> hook);
// Runs the hooks registered so far, each once: a later call runs only hooks registered since.
void run_exit_hooks();
// Runs the exit hooks, flushes stdio and ends the process with `code` (no static destructors:
// worker threads may still run).
[[noreturn]] void exit_process(int code);

// Ends every child process of this process and reaps it, so that none outlives a restart or
// turns into a zombie that the next process image never collects. Each gets SIGTERM; one still
// running after `grace` gets SIGKILL. A child that another thread reaps (the libraries that
// spawned it watch it) counts as ended. Returns once all are reaped, or after twice `grace`.
void end_child_processes(std::chrono::milliseconds grace);

// Writes one line "<what>: <detail>" to standard error and ends the process with code 101.
[[noreturn]] void fatal_startup_error(const std::string& what, const std::string& detail);

}  // namespace platform
