// The arguments object of a page's call to one of the host's commands: for every command either
// the arguments are taken or the call is rejected with the standard text, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::Json args;
  if (!platform::parse_json(std::string_view(reinterpret_cast<const char*>(data), size), args))
    return -1;  // the bridge refuses text that is not JSON before the dispatcher sees it
  for (const velmor::CommandDef& def : velmor::command_table()) {
    auto taken = velmor::parse_command_args(def, args);
    if (taken) continue;
    const std::string& text = taken.error().message;
    if (!text.starts_with("invalid args `") ||
        text.find("` for command `" + std::string(def.name) + "`: ") == std::string::npos)
      std::abort();
  }
  return 0;
}
