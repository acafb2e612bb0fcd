#include "lib/dispatcher.h"

#include <limits>
#include <optional>
#include <utility>

#include "commands/settings_window.h"

namespace velmor {

namespace {

using platform::AppHandle;
using platform::Json;
using platform::Result;

std::string_view key_name(ArgKey key) {
  switch (key) {
    case ArgKey::IntervalMs:
      return "intervalMs";
    case ArgKey::Ip:
      return "ip";
    case ArgKey::Port:
      return "port";
    case ArgKey::Code:
      return "code";
  }
  return "";
}

// An integer as written by the page: nlohmann keeps a number written with a fraction or an
// exponent (3000.0, 3e3) as a float, so only number_unsigned / number_integer pass. A negative
// integer is refused; "-0" is an integer 0 and passes.
std::optional<std::uint64_t> unsigned_integer(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= max) return u;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

platform::Error invalid(std::string_view command, ArgKey key, std::string_view expected) {
  std::string text = "invalid args `";
  text += key_name(key);
  text += "` for command `";
  text += command;
  text += "`: expected ";
  text += expected;
  return platform::make_error("args", std::move(text));
}

// Takes one key; the value itself never goes into the rejection text.
Result<void> take(std::string_view command, ArgKey key, const Json& v, CommandArgs& out) {
  switch (key) {
    case ArgKey::IntervalMs: {
      auto u = unsigned_integer(v, std::numeric_limits<std::uint64_t>::max());
      if (!u) return invalid(command, key, "an unsigned 64-bit integer");
      out.interval_ms = *u;
      return {};
    }
    case ArgKey::Port: {
      auto u = unsigned_integer(v, std::numeric_limits<std::uint16_t>::max());
      if (!u) return invalid(command, key, "an unsigned 16-bit integer");
      out.port = static_cast<std::uint16_t>(*u);
      return {};
    }
    case ArgKey::Ip:
    case ArgKey::Code: {
      if (!v.is_string()) return invalid(command, key, "a string");
      (key == ArgKey::Ip ? out.ip : out.code) = v.get<std::string>();
      return {};
    }
  }
  return invalid(command, key, "a known argument");
}

// ---- bodies. Wiring a command = putting its body into the table below instead of nullptr.

Result<Json> body_show_settings(AppHandle& app, CommandArgs&) {
  show_settings_window(app);
  return Json();
}

constexpr std::span<const ArgKey> kNone{};
constexpr ArgKey kPollKeys[] = {ArgKey::IntervalMs};
constexpr ArgKey kConnectKeys[] = {ArgKey::Ip, ArgKey::Port, ArgKey::Code};

// The ten commands. Bodies still to come answer "<name> is not available in this build".
// Their wiring, one line each, e.g.:
//   [](AppHandle& app, CommandArgs& a) -> Result<Json> {
//     start_poll_timer(app, app.state<PollTimerState>(), a.interval_ms); return Json(); }
constexpr CommandSpec kCommands[] = {
    {"show_hud", kNone, nullptr},
    {"hide_hud", kNone, nullptr},
    {"show_settings", kNone, &body_show_settings},
    {"start_poll_timer", kPollKeys, nullptr},
    {"stop_poll_timer", kNone, nullptr},
    {"prevent_sleep", kNone, nullptr},
    {"allow_sleep", kNone, nullptr},
    {"connect_ws", kConnectKeys, nullptr},
    {"disconnect_ws", kNone, nullptr},
    {"start_oauth_loopback", kNone, nullptr},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

Result<CommandArgs> parse_command_args(const CommandSpec& spec, const Json& args) {
  CommandArgs out;
  for (ArgKey key : spec.keys) {
    std::string_view name = key_name(key);
    // Anything but an object carries no keys at all.
    auto it = args.is_object() ? args.find(name) : args.end();
    if (!args.is_object() || it == args.end()) {
      std::string text = "command ";
      text += spec.name;
      text += " missing required key ";
      text += name;
      return platform::make_error("args", std::move(text));
    }
    if (Result<void> taken = take(spec.name, key, *it, out); !taken) return taken.error();
  }
  return out;
}

bool invoke_handler(AppHandle& app, platform::InvokeRequest& req) {
  const CommandSpec* spec = nullptr;
  for (const CommandSpec& candidate : kCommands) {
    if (candidate.name == req.command) {
      spec = &candidate;
      break;
    }
  }
  if (!spec) return false;

  Result<CommandArgs> args = parse_command_args(*spec, req.args);
  if (!args) {
    req.reject(Json(args.error().message));
    return true;
  }
  if (!spec->body) {
    req.reject(Json(std::string(spec->name) + " is not available in this build"));
    return true;
  }
  Result<Json> answer = spec->body(app, *args);
  if (answer) {
    req.resolve(std::move(*answer));
  } else {
    req.reject(Json(answer.error().message));
  }
  return true;
}

}  // namespace velmor
