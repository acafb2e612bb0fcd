// Entry of velmor-test, the executable that the system tests, the demo and the benchmark run: the
// release start-up, built from the same code, plus what only a build for tests may have: its
// service origins taken from the environment (see env_origins.h) and the automation socket at the
// path in VELMOR_AUTOMATION_SOCKET (unset or empty: none), with its probes: "http-entries", the
// page requests the HTTP extension holds. The release executable is src/main.cpp.
#include <cstdlib>

#include "app/run.h"
#include "platform/automation.h"
#include "platform/ext/http.h"
#include "test_build/env_origins.h"

namespace {

std::unique_ptr<platform::Automation> automation_from_environment(platform::AppHandle& app) {
  const char* path = std::getenv("VELMOR_AUTOMATION_SOCKET");
  if (!path || !*path) return nullptr;
  return platform::open_automation_socket(
      app, path,
      {{"http-entries", [] { return platform::Json(platform::ext::http_entries_held()); }}});
}

}  // namespace

int main() {
  velmor::TestBuild test_build;
  test_build.automation = &automation_from_environment;
  velmor::run(velmor::test_build::origins_from_environment(), test_build);
}
