#pragma once
// The page bridge's host side, without any WebKit type: request parsing, the origin and permission
// check, routing to core groups / extensions / the host's invoke handler, event listeners per page,
// and the queue of events for pages that have not said "ready" yet.
//
// Thread: main thread only. Events go one way: the bridge hands them to a PageSink, which the
// web-view layer implements (it evaluates `__deliver(handler, text)` in that page).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/app_handle.h"
#include "platform/permissions.h"

namespace platform {

// The injected script that defines the page's internal bridge object for window `label`, whose
// calls carry `call_token` (see Bridge::page_script). Each member of `values` (a JSON object;
// anything else counts as an empty one) becomes a read-only property of that object, frozen all
// the way down, unless the bridge has a member of that name.
std::string bridge_script(std::string_view label, std::string_view call_token,
                          const Json& values = Json::object());

// Where the bridge's events go. Main thread.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // Hands one event message (JSON text {"event","id","payload"}) to the listener callback
  // `handler` of the page in window `label`. Dropped when that page is not one of ours.
  virtual void deliver(std::string_view label, std::int64_t handler,
                       const std::string& message_text) = 0;
};

class Bridge {
 public:
  using ReplyFn = std::function<void(bool ok, const Json& value)>;

  // `sink` outlives the bridge.
  Bridge(AppHandle& app, const PermissionAuthority& permissions, InvokeHandler& invoke,
         std::vector<std::unique_ptr<Extension>>& extensions, PageSink& sink);

  // The script to inject into the top frame of window `label`'s view. Its calls carry this
  // bridge's call token (random, made with the bridge), which nothing else in the page can read.
  std::string page_script(std::string_view label, const Json& values = Json::object()) const;

  // One message from the page of window `label`, currently at `page_url`. `text` is the JSON the
  // page posted: {"token": call token, "cmd": name, "args": {...}}. A message without the token
  // (posted to the handler by a frame other than the top one) is refused before anything runs.
  // `reply` is called exactly once (maybe later), whatever the command body, an extension or the
  // parsing does; it is never called twice.
  void handle_message(const std::string& label, const std::string& page_url, std::string_view text,
                      ReplyFn reply);

  // Window `label` has a view: its page exists and is not ready.
  void add_page(const std::string& label);
  // The page of `label` is (re)loading: its listeners are gone and it is not ready.
  void page_reset(const std::string& label);

  // `alive`, when given, is asked again before an event held for a page that is not ready yet is
  // delivered; false drops it.
  void emit_to(std::string_view label, std::string_view event, const Json& payload,
               std::function<bool()> alive = {});
  void emit_all(std::string_view event, const Json& payload);
  void window_focus_changed(const std::string& label, bool focused);

  // Scheme our own pages are served from ("app"); pages elsewhere get every call refused.
  static bool is_local_page(std::string_view url);

  // Test access.
  const std::string& call_token() const { return call_token_; }
  bool is_ready(const std::string& label) const;
  std::size_t queued(const std::string& label) const;

 private:
  struct Listener {
    std::int64_t id;
    std::string event;
    std::int64_t handler;
    std::string target_label;  // empty: any target
  };
  struct Pending {
    std::string event;
    std::string payload_text;
    bool targeted;
    std::function<bool()> alive;
  };
  struct Page {
    bool ready = false;
    std::vector<Listener> listeners;
    std::deque<Pending> pending;
    std::size_t pending_bytes = 0;
  };

  void dispatch(const std::string& label, const std::string& page_url, std::string_view text,
                const ReplyFn& reply);
  // `payload_text`: an event payload's JSON text, cut out of the message (args.payload then
  // holds null); nullptr when the message was parsed whole.
  void route(InvokeRequest& req, std::string* payload_text);
  bool core_group(std::string_view group, std::string_view cmd, InvokeRequest& req,
                  std::string* payload_text);
  void deliver_now(const std::string& label, Page& page, const std::string& event,
                   const std::string& payload_text, bool targeted);
  void emit_text(std::string_view label, std::string_view event, std::string payload_text,
                 bool targeted, std::function<bool()> alive);
  void emit_all_text(std::string_view event, const std::string& text);

  AppHandle& app_;
  const PermissionAuthority& permissions_;
  InvokeHandler& invoke_;
  std::vector<std::unique_ptr<Extension>>& extensions_;
  PageSink& sink_;
  const std::string call_token_;
  std::map<std::string, Page, std::less<>> pages_;
  std::int64_t next_listener_id_ = 1;
};

}  // namespace platform
