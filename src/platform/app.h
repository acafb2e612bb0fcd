#pragma once
// The application builder: extensions, managed states, the invoke handler, the setup step and the
// second-launch callback are registered on one builder value; run() builds the application from an
// application context and runs the GTK event loop on the calling thread until an exit is requested.
//
// Errors: a fatal error while building or during setup ends the process with exit code 101 after
// one line on standard error. run() never returns: the process ends inside it with the requested
// code.
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/app_context.h"
#include "platform/app_handle.h"
#include "platform/process_exit.h"

namespace platform {

// Answers the host's own commands. Returns false when the name is none of its own.
using InvokeHandler = std::function<bool(AppHandle &, InvokeRequest &)>;
using SetupFn = std::function<Result<void>(AppHandle &)>;
// argv of the second process (argv[0] included) and its working directory. Main thread.
using SecondInstanceFn =
    std::function<void(AppHandle &, const std::vector<std::string> &argv, const std::string &cwd)>;

// Marker extension: registering it makes the application single-instance (over D-Bus); a second
// launch hands its arguments to `callback` in the running process and exits 0.
std::unique_ptr<Extension> single_instance_extension(SecondInstanceFn callback);

// The arguments this process was started with, the program's own name first.
std::vector<std::string> process_arguments();

// A service that only a build for tests opens (the system tests' automation socket); the release
// executable registers none and links no automation code.
class Automation {
 public:
  virtual ~Automation() = default;
};
// Called once at start-up on the main thread, before the setup step; nullptr: no service.
using AutomationStart = std::function<std::unique_ptr<Automation>(AppHandle &)>;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder &&) noexcept;
  AppBuilder &operator=(AppBuilder &&) noexcept;

  AppBuilder plugin(std::unique_ptr<Extension> extension) &&;

  // Registers one managed state by its type. A type registered twice is a fatal error.
  template <class T>
  AppBuilder manage(std::unique_ptr<T> state) && {
    auto deleter = [](void *p) { delete static_cast<T *>(p); };
    add_state(typeid(T), StatePtr(state.release(), deleter));
    return std::move(*this);
  }

  AppBuilder invoke_handler(InvokeHandler handler) &&;
  AppBuilder setup(SetupFn setup) &&;
  // A build for tests passes the start of its automation service here (see automation.h).
  AppBuilder automation(AutomationStart start) &&;
  // Values that every page's bridge object carries as read-only properties (see bridge_script):
  // a JSON object, for what the pages must learn from the host before their first call.
  AppBuilder bridge_values(Json values) &&;

  // Builds the application from `context` and runs the event loop. Never returns.
  [[noreturn]] void run(AppContext context) &&;

  struct Impl;

 private:
  using StatePtr = std::unique_ptr<void, void (*)(void *)>;
  void add_state(std::type_index type, StatePtr state);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
