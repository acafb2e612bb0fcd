#include "app/dispatcher.h"

#include <limits>
#include <optional>
#include <utility>

#include "app/windows.h"
#include "commands/hud_window.h"
#include "commands/poll_timer.h"
#include "commands/settings_window.h"
#include "commands/sleep_prevention.h"
#include "oauth/loopback_receiver.h"
#include "websocket/ws_commands.h"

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

// "invalid args `<key>` for command `<name>`: <reason>", for every argument that cannot be taken.
platform::Error rejection(std::string_view command, ArgKey key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key_name(key);
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return platform::make_error("args", std::move(text));
}

platform::Error invalid(std::string_view command, ArgKey key, std::string_view expected) {
  return rejection(command, key, "expected " + std::string(expected));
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

// ---- bodies: what each command of the table below runs.

// Adapters for bodies that answer null and take only the application handle and the label of the
// window they act on (on_window<show_hud, kHudWindow>), or only one managed state
// (with_state<PollTimerState, stop_poll_timer>).
template <void (*Body)(AppHandle&, std::string_view), const std::string_view& Label>
Result<Json> on_window(AppHandle& app, CommandArgs&) {
  Body(app, Label);
  return Json();
}

template <class State, void (*Body)(State&)>
Result<Json> with_state(AppHandle& app, CommandArgs&) {
  Body(app.state<State>());
  return Json();
}

Result<Json> body_show_settings(AppHandle& app, CommandArgs&) {
  show_settings_window(app, settings_window_spec());
  return Json();
}

Result<Json> body_start_poll_timer(AppHandle& app, CommandArgs& a) {
  start_poll_timer(app, app.state<PollTimerState>(), kSettingsWindow, a.interval_ms);
  return Json();
}

Result<Json> body_connect_ws(AppHandle& app, CommandArgs& a) {
  ws::connect_ws(app, app.state<ws::WsState>(), std::move(a.ip), a.port, std::move(a.code));
  return Json();
}

// The port as a JSON number, or the error's text as the rejection.
Result<Json> body_start_oauth_loopback(AppHandle& app, CommandArgs&) {
  Result<std::uint16_t> port = oauth::start_oauth_loopback(app);
  if (!port) return port.error();
  return Json(*port);
}

constexpr std::span<const ArgKey> kNone{};
constexpr ArgKey kPollKeys[] = {ArgKey::IntervalMs};
constexpr ArgKey kConnectKeys[] = {ArgKey::Ip, ArgKey::Port, ArgKey::Code};

// The ten commands, each with its body: one of the adapters, or a function of its own above for a
// command with JSON arguments, an answer of its own or a window to build. (invoke_handler answers
// a command without a body with "<name> is not available in this build"; none is without one.)
constexpr CommandDef kCommands[] = {
    {"show_hud", kNone, &on_window<show_hud, kHudWindow>},
    {"hide_hud", kNone, &on_window<hide_hud, kHudWindow>},
    {"show_settings", kNone, &body_show_settings},
    {"start_poll_timer", kPollKeys, &body_start_poll_timer},
    {"stop_poll_timer", kNone, &with_state<PollTimerState, stop_poll_timer>},
    {"prevent_sleep", kNone, &with_state<CaffeinateState, prevent_sleep>},
    {"allow_sleep", kNone, &with_state<CaffeinateState, allow_sleep>},
    {"connect_ws", kConnectKeys, &body_connect_ws},
    {"disconnect_ws", kNone, &with_state<ws::WsState, ws::disconnect_ws>},
    {"start_oauth_loopback", kNone, &body_start_oauth_loopback},
};

}  // namespace

std::span<const CommandDef> command_table() { return kCommands; }

Result<CommandArgs> parse_command_args(const CommandDef& def, const Json& args) {
  CommandArgs out;
  for (ArgKey key : def.keys) {
    std::string_view name = key_name(key);
    // Anything but an object carries no keys at all.
    auto it = args.is_object() ? args.find(name) : args.end();
    if (!args.is_object() || it == args.end()) {
      std::string reason = "command ";
      reason += def.name;
      reason += " missing required key ";
      reason += name;
      return rejection(def.name, key, reason);
    }
    if (Result<void> taken = take(def.name, key, *it, out); !taken) return taken.error();
  }
  return out;
}

bool invoke_handler(AppHandle& app, platform::InvokeRequest& req) {
  const CommandDef* def = nullptr;
  for (const CommandDef& candidate : kCommands) {
    if (candidate.name == req.command) {
      def = &candidate;
      break;
    }
  }
  if (!def) return false;

  Result<CommandArgs> args = parse_command_args(*def, req.args);
  if (!args) {
    req.reject(Json(args.error().message));
    return true;
  }
  if (!def->body) {
    req.reject(Json(std::string(def->name) + " is not available in this build"));
    return true;
  }
  Result<Json> answer = def->body(app, *args);
  if (answer) {
    req.resolve(std::move(*answer));
  } else {
    req.reject(Json(answer.error().message));
  }
  return true;
}

}  // namespace velmor
