#pragma once
// The test executable's service origins, taken from its environment, so that the system tests,
// the demo and the benchmark point the whole application (pages, HTTP fetch scope, update
// endpoint) at the local service. This file and its .cpp are compiled into the test executable
// only: the release executable has no way to take its origins from the environment.
//
// Main thread, before run(); reads the environment and nothing else.
#include <functional>
#include <string>
#include <string_view>

#include "app/service_origins.h"
#include "platform/result.h"

namespace velmor::test_build {

inline constexpr const char* kApiOriginVariable = "VELMOR_API_ORIGIN";
inline constexpr const char* kWebOriginVariable = "VELMOR_WEB_ORIGIN";

// `text` read as a service origin: "https://" host [":" port], or "http://127.0.0.1:" port (a
// service on this machine). Nothing may follow the authority: no path, not even "/", no query,
// no fragment, no user information. Scheme and host come back in lower case. An error says what
// is accepted and never repeats the text.
[[nodiscard]] platform::Result<std::string> parse_origin(std::string_view text);

// The origins: each variable that is set to a non-empty text replaces its release value; an
// unset or empty one keeps it. A variable that holds no origin is an error that names the
// variable. `getenv` answers nullptr for an unset variable.
using GetEnv = std::function<const char*(const char*)>;
[[nodiscard]] platform::Result<ServiceOrigins> origins_from(const GetEnv& getenv);

// origins_from(the process environment); a bad variable ends the process with exit code 101
// and one line on standard error.
ServiceOrigins origins_from_environment();

}  // namespace velmor::test_build
