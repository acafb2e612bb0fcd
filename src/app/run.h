#pragma once
// Process start-up: assembles the application (extensions, managed states, the command
// dispatcher, the setup step), has the application context built on a context-creation thread
// with an 8 MiB stack, and runs the event loop. Never returns: the process ends inside the loop.
// Started as a ride's sleep-prevention helper (commands/sleep_prevention.h), the executable
// serves as that instead, before anything of the application starts.
#include <functional>

#include "app/service_origins.h"
#include "platform/app.h"
#include "platform/app_context.h"
#include "platform/assets.h"
#include "platform/result.h"

namespace velmor {

// What the executable of the system tests adds to the release start-up (src/test_build/); the
// release executable passes nothing, so it opens no test hook.
struct TestBuild {
  platform::AutomationStart automation;  // the automation socket of the system tests
};

// `origins` name the service for the whole process (see service_origins.h).
[[noreturn]] void run(const ServiceOrigins& origins, const TestBuild& test_build = {});

// Runs `body` on a new thread with an 8 MiB stack, waits for it and returns its context. A thread
// that cannot be created, or a body that fails, ends the process with exit code 101 after one
// line on standard error.
using ContextBody =
    std::function<platform::Result<platform::AppContext>(platform::EmbeddedAssetTable)>;
platform::AppContext create_context(platform::EmbeddedAssetTable table, ContextBody body);

}  // namespace velmor
