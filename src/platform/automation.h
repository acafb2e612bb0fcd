#pragma once
// The automation socket of the system tests: a Unix stream socket (0600) on which a test evaluates
// scripts in the pages and lists the windows (protocol in gtk.automation.cpp). It belongs to the
// test executable only: its code is a library of its own that the release executable does not
// link, and a build for tests hands open_automation_socket to AppBuilder::automation.
//
// The socket never replaces anything but a stale socket of its own: a path that exists (a file, a
// link, a directory, a socket someone listens on or that belongs to another user) is refused with
// one diagnostic line and the application runs without it; a socket file of this user on which
// nobody listens (left by an earlier run that was killed) is replaced. It is removed when the run
// ends (a normal exit, SIGTERM, SIGINT or SIGHUP, a restart before its exec), and only while the
// path is still the socket it made. Main thread.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/app.h"

namespace platform {

// Figures of the running application that a test reads by name (op "probe"), such as how many
// requests an extension holds. Each runs on the main thread when asked.
using AutomationProbes = std::map<std::string, std::function<Json()>, std::less<>>;

// Listens on `path`; nullptr (after one line on standard error) when it cannot.
std::unique_ptr<Automation> open_automation_socket(AppHandle& app, const std::string& path,
                                                   AutomationProbes probes = {});

}  // namespace platform
