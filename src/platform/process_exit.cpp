#include "platform/process_exit.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/log_value.h"

namespace platform {

namespace {
std::mutex& exit_hooks_mu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::function<void()>>& exit_hooks() {
  static auto* hooks = new std::vector<std::function<void()>>;
  return *hooks;
}
}  // namespace

void at_process_exit(std::function<void()> hook) {
  std::lock_guard lock(exit_hooks_mu());
  exit_hooks().push_back(std::move(hook));
}

[[noreturn]] void exit_process(int code) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(exit_hooks_mu());
    hooks.swap(exit_hooks());
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void fatal_startup_error(const std::string& what, const std::string& detail) {
  // One line: the detail (an error text that may quote a file or a value) has its line breaks
  // turned into spaces, is bounded and has its other controls escaped.
  std::string flat = detail;
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  std::string line = what;
  if (!detail.empty()) line += ": " + log_value(flat);
  std::fprintf(stderr, "%s\n", line.c_str());
  exit_process(101);
}

}  // namespace platform
