#pragma once
// The command dispatcher: the host's one entry for page calls that name one of its own ten
// commands. Commands are data: a name, the JSON keys its argument parser takes out of the page's
// arguments, and a body. Main thread only (the page bridge calls it from the event loop); it keeps
// no state and takes no lock; the bodies take their managed states' locks themselves.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "platform/json.h"
#include "platform/result.h"

namespace velmor {

// The JSON arguments, as the parser has taken them out of the page's object.
struct CommandArgs {
  std::uint64_t interval_ms = 0;  // "intervalMs"
  std::string ip;                 // "ip"
  std::uint16_t port = 0;         // "port"
  std::string code;               // "code"
};

enum class ArgKey { IntervalMs, Ip, Port, Code };

// A body answers with the JSON value the page's call resolves with, or an error whose message the
// call is rejected with.
using CommandBody = platform::Result<platform::Json> (*)(platform::AppHandle& app,
                                                         CommandArgs& args);

struct CommandDef {
  std::string_view name;
  std::span<const ArgKey> keys;  // taken in this order; the first one that fails rejects the call
  CommandBody body;              // nullptr: not part of this build yet
};

// The registry, in the order of the host's command list.
std::span<const CommandDef> command_table();

// Takes the keys out of `args` (an object; other keys are ignored). On failure the error message is
// the rejection text, which names the command and the key but never the value:
//   "invalid args `<key>` for command `<name>`: command <name> missing required key <key>"
//   "invalid args `<key>` for command `<name>`: expected ..."
[[nodiscard]] platform::Result<CommandArgs> parse_command_args(const CommandDef& def,
                                                               const platform::Json& args);

// Returns false, answering nothing, when req.command is none of the ten (exact bytes, so another
// case or a trailing blank is not found). Otherwise answers the request exactly once and returns
// true: a rejection when an argument cannot be taken (the body is not run), "<name> is not
// available in this build" for a command whose body is not built yet, else the body's answer.
bool invoke_handler(platform::AppHandle& app, platform::InvokeRequest& req);

}  // namespace velmor
