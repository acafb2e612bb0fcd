#pragma once
// Variables that the host adds to its own environment for the page engine, which reads them when
// its first context or process starts. What the host starts for the rider (the browser, the
// program after a restart) gets the rider's environment: without the variables the host added,
// with any the rider had set.
//
// Threads: set_engine_variable on the main thread, before the engine's first web context; the
// others on any thread.
#include <string>
#include <vector>

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace platform {

// Sets `name` to `value` unless the environment already has `name` (the rider's value stays).
void set_engine_variable(const char* name, const char* value);

// This process's environment ("NAME=value" each) less the variables set_engine_variable added.
std::vector<std::string> rider_environment();

// Removes the added variables from what `launch` hands the program it starts.
void keep_engine_variables_from(GAppLaunchContext* launch);

}  // namespace platform
