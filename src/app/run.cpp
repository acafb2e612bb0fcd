#include "app/run.h"

#include <pthread.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_constants.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "app/second_instance.h"
#include "app/setup.h"
#include "app/windows.h"
#include "commands/poll_timer.h"
#include "commands/sleep_prevention.h"
#include "platform/app.h"
#include "platform/ext/autostart.h"
#include "platform/ext/deep_link.h"
#include "platform/ext/http.h"
#include "platform/ext/process.h"
#include "platform/ext/shell.h"
#include "platform/ext/store.h"
#include "platform/ext/store_core.h"
#include "platform/ext/updater.h"
#include "websocket/ws_state.h"

namespace velmor {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;  // 8 MiB
// The pages' token store: encrypted at rest, with no change to the pages' store calls.
constexpr std::string_view kAuthFile = "auth.json";
// What the thread does, as ps, top and a debugger show it (at most 15 bytes).
constexpr const char* kContextThreadName = "create-context";

struct ContextThreadData {
  ContextBody body;
  platform::EmbeddedAssetTable table;
  std::optional<platform::Result<platform::AppContext>> result;
};

void* context_thread_body(void* p) {
  auto* data = static_cast<ContextThreadData*>(p);
  pthread_setname_np(pthread_self(), kContextThreadName);  // a name is a courtesy: errors ignored
  try {
    data->result.emplace(data->body(data->table));
  } catch (const std::exception& e) {
    data->result.emplace(platform::make_error("context", e.what()));
  }
  return nullptr;
}

}  // namespace

namespace {
std::vector<std::string> arguments_without_program() {
  std::vector<std::string> args = platform::process_arguments();
  if (!args.empty()) args.erase(args.begin());
  return args;
}
}  // namespace

void run(const ServiceOrigins& origins, const TestBuild& test_build) {
  // A ride's sleep-prevention child is this executable too: it serves as that, before anything
  // of the application starts, and never returns.
  if (is_sleep_helper(platform::process_arguments())) run_sleep_helper(kAppIdentifier);

  auto store = std::make_shared<platform::StoreCore>();
  platform::ext::StoreOptions store_options;
  store_options.encrypted_files = {std::string(kAuthFile)};
  // Resolved once, now: after an installed update is renamed over the executable, its link in
  // /proc names the old, deleted file. The updater replaces this path, the restart starts it and
  // launch at login names it.
  const std::filesystem::path executable = platform::ext::running_executable();
  platform::ext::AutostartOptions autostart;
  if (!executable.empty()) autostart.executable = executable;
  auto updater = updater_options(origins);
  updater.executable = executable;
  auto caffeinate = std::make_unique<CaffeinateState>(own_sleep_helper(executable.string()));
  end_sleep_prevention_with_run(*caffeinate);  // the state lives as long as the process
  auto link = std::make_unique<ws::WsState>();
  link->options.report_to = std::string(kSettingsWindow);  // the page that runs the ride

  auto builder = platform::AppBuilder()
                     .plugin(platform::single_instance_extension(&on_second_instance))
                     .plugin(platform::ext::make_deep_link_extension(
                         deep_link_options(arguments_without_program())))
                     .plugin(platform::ext::make_shell_extension())
                     .plugin(platform::ext::make_store_extension(store, std::move(store_options)))
                     .plugin(platform::ext::make_http_extension())
                     .plugin(platform::ext::make_autostart_extension(std::move(autostart)))
                     .plugin(platform::ext::make_updater_extension(std::move(updater)))
                     .plugin(platform::ext::make_process_extension({.executable = executable}))
                     .manage(std::make_unique<PollTimerState>())
                     .manage(std::move(caffeinate))
                     .manage(std::move(link))
                     .invoke_handler(&invoke_handler)
                     .setup([store](platform::AppHandle& app) { return setup(app, *store); })
                     .bridge_values(page_bridge_values(origins))
                     .automation(test_build.automation);

  std::move(builder).run(create_context(
      platform::embedded_asset_table(),
      [&origins](platform::EmbeddedAssetTable t) { return context_thread_main(t, origins); }));
}

platform::AppContext create_context(platform::EmbeddedAssetTable table, ContextBody body) {
  ContextThreadData data{std::move(body), table, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &context_thread_body, &data);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    platform::fatal_startup_error("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!data.result || !*data.result)
    platform::fatal_startup_error(
        "the generated context failed during creation",
        data.result ? data.result->error().message : std::string("no context returned"));

  return std::move(data.result->value());
}

}  // namespace velmor
