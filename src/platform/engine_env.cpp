/*
 * Keeps a list of the environment variables this process added, so that other programs can be
 * started without them. Both readers work on a copy of the list, so the mutex is not held while
 * they walk the environment or call GLib.
 */
#include "platform/engine_env.h"

#include <gio/gio.h>

#include <mutex>

extern char** environ;

namespace platform {

namespace {

std::mutex added_mutex;

// The names set_engine_variable added, in the order it added them.
std::vector<std::string>& added() {
  static auto* names = new std::vector<std::string>;
  return *names;
}

std::vector<std::string> added_names() {
  std::lock_guard lock(added_mutex);
  return added();
}

}  // namespace

void set_engine_variable(const char* name, const char* value) {
  // A repeated call for the same name also ends here, so the list holds no duplicates.
  if (g_getenv(name)) return;
  g_setenv(name, value, TRUE);
  std::lock_guard lock(added_mutex);
  added().emplace_back(name);
}

std::vector<std::string> rider_environment() {
  const std::vector<std::string> names = added_names();
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool ours = false;
    // The name must be followed by "=": with "AB" added, "AB=1" is left out but "ABC=1" stays.
    for (const std::string& n : names)
      ours = ours || (entry.size() > n.size() && entry.compare(0, n.size(), n) == 0 &&
                      entry[n.size()] == '=');
    if (!ours) out.push_back(entry);
  }
  return out;
}

void keep_engine_variables_from(GAppLaunchContext* launch) {
  for (const std::string& n : added_names()) g_app_launch_context_unsetenv(launch, n.c_str());
}

}  // namespace platform
