#include "platform/bridge.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>

#include "platform/json_member.h"
#include "platform/log_value.h"

namespace platform {

namespace {

// What a page that has not said "ready" may have waiting: the oldest events go first beyond it.
constexpr std::size_t kMaxPendingEvents = 4096;
constexpr std::size_t kMaxPendingBytes = 32u << 20;
constexpr std::string_view kCoreGroups[] = {"app",       "event", "image",   "menu",  "path",
                                            "resources", "tray",  "webview", "window"};

// The page's internal bridge object. Injected at document start into the top frame of our own
// pages only; never a public global beyond this one non-writable internal property.
//
// The message handler itself is reachable from every frame of the page, so each call carries the
// bridge's call token, which only this script knows: it lives in the closure, is never on an
// object the page can reach, and the built-ins that carry it are taken before any page script
// runs (a frame of the same origin can reach and replace the top frame's globals). A frame that
// posts to the handler directly has no token and is refused; a call it makes through this object
// is the top frame's own call.
// The application's bridge values become read-only properties of it, frozen all the way down.
constexpr std::string_view kBridgeScript = R"JS((function () {
  if (window.__HOST_IPC__ || location.protocol !== "app:" || window.top !== window) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__host_ipc;
  if (!handler) return;
  var send = handler.postMessage, apply = Reflect.apply, stringify = JSON.stringify;
  var head = '{"token":"' + __TOKEN__ + '",';
  var values = __VALUES__;
  function frozen(v) {
    if (v && typeof v === "object") {
      Object.keys(v).forEach(function (k) { frozen(v[k]); });
      Object.freeze(v);
    }
    return v;
  }
  var callbacks = new Map();
  var nextId = 1;
  // `call` is the JSON text of {cmd, args}; the token goes in front of its members.
  function post(call) { return apply(send, handler, [head + call.slice(1)]); }
  var ipc = {
    label: __LABEL__,
    invoke: function (cmd, args) {
      var text;
      try { text = stringify({ cmd: String(cmd), args: args === undefined ? {} : args }); }
      catch (e) { return Promise.reject(String(e)); }
      return post(text).then(function (reply) {
        var r = JSON.parse(reply);
        if (r.ok) return r.value;
        throw r.error;
      }, function (e) { throw (e && e.message) ? e.message : String(e); });
    },
    transformCallback: function (fn, once) {
      var id = nextId++;
      callbacks.set(id, { fn: fn, once: !!once });
      return id;
    },
    unregisterCallback: function (id) { callbacks.delete(id); },
    ready: function () { post('{"cmd":"__ready","args":{}}').catch(function () {}); },
    __deliver: function (id, text) {
      var c = callbacks.get(id);
      if (!c) return;
      if (c.once) callbacks.delete(id);
      c.fn(JSON.parse(text));
    }
  };
  Object.keys(values).forEach(function (k) {
    if (!Object.prototype.hasOwnProperty.call(ipc, k)) ipc[k] = frozen(values[k]);
  });
  Object.defineProperty(window, "__HOST_IPC__", { value: Object.freeze(ipc), writable: false, configurable: false, enumerable: false });
})();)JS";

constexpr std::string_view kNotTopFrame = "calls are taken from the top frame of our pages only";

// 128 random bits as hex: the call token of one bridge.
std::string new_call_token() {
  std::random_device random;  // the kernel's generator
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    std::uint32_t v = random();
    for (int j = 0; j < 8; ++j, v >>= 4) token += kHex[v & 0xf];
  }
  return token;
}

// Command names come from the page: bounded and inert in the texts that name them.
std::string not_available(std::string_view key) {
  return log_value(key) + " is not available in this build";
}

}  // namespace

std::string bridge_script(std::string_view label, std::string_view call_token, const Json& values) {
  std::string script(kBridgeScript);
  const auto put = [&script](std::string_view needle, const std::string& value) {
    script.replace(script.find(needle), needle.size(), value);
  };
  // The values go in last, and their placeholder comes before the label's in the script, so no
  // replaced text can be taken for a placeholder.
  put("__LABEL__", to_wire(Json(std::string(label))));
  put("__TOKEN__", to_wire(Json(std::string(call_token))));
  put("__VALUES__", to_wire(values.is_object() ? values : Json::object()));
  return script;
}

Bridge::Bridge(AppHandle& app, const PermissionAuthority& permissions, InvokeHandler& invoke,
               std::vector<std::unique_ptr<Extension>>& extensions, PageSink& sink)
    : app_(app),
      permissions_(permissions),
      invoke_(invoke),
      extensions_(extensions),
      sink_(sink),
      call_token_(new_call_token()) {}

std::string Bridge::page_script(std::string_view label, const Json& values) const {
  return bridge_script(label, call_token_, values);
}

bool Bridge::is_local_page(std::string_view url) {
  constexpr std::string_view prefix = "app://localhost/";
  return url.substr(0, prefix.size()) == prefix || url == "app://localhost";
}

bool Bridge::is_ready(const std::string& label) const {
  auto it = pages_.find(label);
  return it != pages_.end() && it->second.ready;
}

std::size_t Bridge::queued(const std::string& label) const {
  auto it = pages_.find(label);
  return it == pages_.end() ? 0 : it->second.pending.size();
}

void Bridge::add_page(const std::string& label) {
  pages_[label];  // the page exists, not ready
}

void Bridge::page_reset(const std::string& label) {
  Page& page = pages_[label];
  page.ready = false;
  page.listeners.clear();
}

void Bridge::handle_message(const std::string& label, const std::string& page_url,
                            std::string_view text, ReplyFn reply) {
  // The one answer guard: a call left unanswered would hang the page, and whatever a command body
  // or an extension does with the request, the page hears once.
  auto pending = std::make_shared<ReplyFn>(std::move(reply));
  ReplyFn once = [pending](bool ok, const Json& value) {
    if (!*pending) return;
    ReplyFn answer = std::move(*pending);
    *pending = nullptr;
    answer(ok, value);
  };
  try {
    dispatch(label, page_url, text, once);
  } catch (const std::exception& e) {
    once(false, Json(std::string("internal error: ") + e.what()));
  }
}

void Bridge::dispatch(const std::string& label, const std::string& page_url, std::string_view text,
                      const ReplyFn& reply) {
  // An event's payload goes on to the other page as the text this page wrote: it is cut out of
  // the message before the rest is parsed, so a large one is never built into a tree here.
  Json msg;
  std::optional<std::string> payload_text;
  bool parsed = false;
  if (auto span = find_member_text(text, "args", "payload")) {
    std::string rest;
    rest.reserve(text.size() - (span->end - span->begin) + 4);
    rest.append(text.substr(0, span->begin)).append("null").append(text.substr(span->end));
    payload_text.emplace(text.substr(span->begin, span->end - span->begin));
    parsed = parse_json(rest, msg);
  } else {
    parsed = parse_json(text, msg);
  }
  if (!parsed || !msg.is_object()) {
    reply(false, Json("invalid bridge message"));
    return;
  }
  // Before anything else: a message without the token did not come through the top frame's
  // bridge object, and nothing of it runs.
  if (auto token = msg.find("token");
      token == msg.end() || !token->is_string() || *token != call_token_) {
    reply(false, Json(std::string(kNotTopFrame)));
    return;
  }
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
    reply(false, Json("invalid bridge message"));
    return;
  }
  const std::string cmd = msg["cmd"].get<std::string>();
  const bool local = is_local_page(page_url);
  if (payload_text && cmd != "plugin:event|emit" && cmd != "plugin:event|emit_to") {
    // Only the event commands relay a payload; any other command reads its arguments whole.
    Json payload;
    if (!parse_json(*payload_text, payload)) {
      reply(false, Json("invalid bridge message"));
      return;
    }
    msg["args"]["payload"] = std::move(payload);
    payload_text.reset();
  }

  if (cmd == "__ready") {
    if (!local) {
      reply(false, Json("Command __ready not allowed by ACL"));
      return;
    }
    Page& page = pages_[label];
    page.ready = true;
    auto pending = std::move(page.pending);
    page.pending.clear();
    page.pending_bytes = 0;
    for (auto& p : pending) {
      if (p.alive && !p.alive()) continue;
      deliver_now(label, pages_[label], p.event, p.payload_text, p.targeted);
    }
    reply(true, Json(nullptr));
    return;
  }

  InvokeRequest req;
  req.command = cmd;
  req.window_label = label;
  if (msg.contains("args") && msg["args"].is_object()) req.args = std::move(msg["args"]);
  req.resolve = [reply](Json v) { reply(true, v); };
  req.reject = [reply](Json v) { reply(false, v); };

  CallOrigin origin{local, page_url, label, label};
  CheckOutcome outcome = check_call(permissions_, cmd, origin);
  if (!local) {
    // A page that navigated away from our own pages: every call is refused.
    if (outcome.allowed)
      outcome = CheckOutcome{false, "Command " + log_value(cmd) + " not allowed by ACL", {}};
  }
  if (!outcome.allowed) {
    req.reject(Json(outcome.rejection));
    return;
  }
  req.scope_allow = outcome.scope.allow;
  req.scope_deny = outcome.scope.deny;
  try {
    route(req, payload_text ? &*payload_text : nullptr);
  } catch (const std::exception& e) {
    req.reject(Json(std::string("command failed: ") + e.what()));
  }
}

void Bridge::route(InvokeRequest& req, std::string* payload_text) {
  constexpr std::string_view prefix = "plugin:";
  std::string_view name = req.command;
  if (name.substr(0, prefix.size()) == prefix) {
    std::string_view rest = name.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) {
      req.reject(Json(not_available(name)));
      return;
    }
    std::string_view group = rest.substr(0, bar);
    std::string_view command = rest.substr(bar + 1);
    for (std::string_view core : kCoreGroups) {
      if (group == core) {
        if (!core_group(group, command, req, payload_text)) req.reject(Json(not_available(name)));
        return;
      }
    }
    for (auto& ext : extensions_) {
      if (ext->name() == group) {
        if (!ext->invoke(app_, command, req)) req.reject(Json(not_available(name)));
        return;
      }
    }
    req.reject(Json(not_available(name)));
    return;
  }
  if (!invoke_ || !invoke_(app_, req))
    req.reject(Json("command " + log_value(req.command) + " not found"));
}

bool Bridge::core_group(std::string_view group, std::string_view cmd, InvokeRequest& req,
                        std::string* payload_text) {
  const Json& a = req.args;
  if (group == "app") {
    if (cmd == "version") return req.resolve(Json(app_.version())), true;
    if (cmd == "name") return req.resolve(Json(app_.product_name())), true;
    if (cmd == "identifier") return req.resolve(Json(app_.identifier())), true;
    return false;
  }
  if (group != "event") return false;
  auto str = [&](const char* key) -> const std::string* {
    auto it = a.find(key);
    return it != a.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto target_label = [&](const Json& t) -> std::string {
    if (t.is_object() && t.contains("label") && t["label"].is_string())
      return t["label"].get<std::string>();
    if (t.is_string()) return t.get<std::string>();
    return {};
  };
  if (cmd == "listen") {
    const std::string* event = str("event");
    auto h = a.find("handler");
    if (!event || event->empty() || h == a.end() || !h->is_number_integer()) {
      req.reject(Json("invalid args for command plugin:event|listen"));
      return true;
    }
    Listener l{next_listener_id_++, *event, h->get<std::int64_t>(), {}};
    if (auto t = a.find("target"); t != a.end()) {
      if (!(t->is_object() && t->value("kind", "") == "Any")) l.target_label = target_label(*t);
    }
    pages_[req.window_label].listeners.push_back(l);
    req.resolve(Json(l.id));
    return true;
  }
  if (cmd == "unlisten") {
    auto id = a.find("eventId");
    if (id == a.end() || !id->is_number_integer()) {
      req.reject(Json("invalid args for command plugin:event|unlisten"));
      return true;
    }
    auto& ls = pages_[req.window_label].listeners;
    std::erase_if(ls, [&](const Listener& l) { return l.id == id->get<std::int64_t>(); });
    req.resolve(Json(nullptr));
    return true;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    const std::string* event = str("event");
    if (!event || event->empty()) {
      req.reject(Json("invalid args for command plugin:event|" + std::string(cmd)));
      return true;
    }
    // The text the page wrote, or the value from a message that had to be parsed whole.
    std::string payload = payload_text            ? std::move(*payload_text)
                          : a.contains("payload") ? to_wire(a["payload"])
                                                  : std::string("null");
    std::string label =
        cmd == "emit_to" && a.contains("target") ? target_label(a["target"]) : std::string();
    if (label.empty()) {
      emit_all_text(*event, std::move(payload));
    } else {
      emit_text(label, *event, std::move(payload), true, {});
    }
    req.resolve(Json(nullptr));
    return true;
  }
  return false;
}

void Bridge::deliver_now(const std::string& label, Page& page, const std::string& event,
                         const std::string& payload_text, bool targeted) {
  // Copy: a handler may unlisten while we deliver.
  std::vector<Listener> listeners = page.listeners;
  for (const Listener& l : listeners) {
    if (l.event != event) continue;
    if (targeted && !l.target_label.empty() && l.target_label != label) continue;
    std::string text = "{\"event\":" + to_wire(Json(event)) + ",\"id\":" + std::to_string(l.id) +
                       ",\"payload\":" + payload_text + "}";
    sink_.deliver(label, l.handler, text);
  }
}

void Bridge::emit_text(std::string_view label, std::string_view event, std::string payload_text,
                       bool targeted, std::function<bool()> alive) {
  auto it = pages_.find(label);
  if (it == pages_.end()) return;  // no such window: dropped
  Page& page = it->second;
  if (!page.ready) {
    page.pending_bytes += payload_text.size();
    page.pending.push_back(
        {std::string(event), std::move(payload_text), targeted, std::move(alive)});
    while (page.pending.size() > 1 &&
           (page.pending.size() > kMaxPendingEvents || page.pending_bytes > kMaxPendingBytes)) {
      page.pending_bytes -= page.pending.front().payload_text.size();
      page.pending.pop_front();
    }
    return;
  }
  deliver_now(it->first, page, std::string(event), payload_text, targeted);
}

void Bridge::emit_to(std::string_view label, std::string_view event, const Json& payload,
                     std::function<bool()> alive) {
  emit_text(label, event, to_wire(payload), true, std::move(alive));
}

void Bridge::emit_all(std::string_view event, const Json& payload) {
  emit_all_text(event, to_wire(payload));
}

void Bridge::emit_all_text(std::string_view event, const std::string& text) {
  std::vector<std::string> labels;
  for (auto& [label, _] : pages_) labels.push_back(label);
  for (auto& label : labels) emit_text(label, event, text, false, {});
}

void Bridge::window_focus_changed(const std::string& label, bool focused) {
  emit_to(label, focused ? "window://focus" : "window://blur", Json(nullptr));
}

}  // namespace platform
