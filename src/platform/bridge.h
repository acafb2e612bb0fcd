#pragma once
// The page bridge's host side, without any WebKit type: request parsing, the origin and permission
// check, routing to core groups / extensions / the host's invoke handler, event listeners per page,
// and the queue of events for pages that have not said "ready" yet.
//
// Thread: main thread only. Delivery to a page goes through the DeliverFn that the web-view layer
// provides (it evaluates `__deliver(handler, text)` in that page).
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

// The injected script that defines the page's internal bridge object for window `label`.
std::string bridge_script(std::string_view label);

class Bridge {
 public:
  using DeliverFn = std::function<void(std::string_view label, std::int64_t handler,
                                       const std::string& message_text)>;
  using ReplyFn = std::function<void(bool ok, const Json& value)>;

  Bridge(AppHandle& app, const PermissionAuthority& permissions, InvokeHandler& invoke,
         std::vector<std::unique_ptr<Extension>>& extensions);

  void set_deliver(DeliverFn fn) { deliver_ = std::move(fn); }

  // One message from the page of window `label`, currently at `page_url`. `text` is the JSON the
  // page posted: {"cmd": name, "args": {...}}. `reply` is called exactly once (maybe later).
  void handle_message(const std::string& label, const std::string& page_url, std::string_view text,
                      ReplyFn reply);

  // The page of `label` is (re)loading: its listeners are gone and it is not ready.
  void page_reset(const std::string& label);
  void attach_view(const std::string& label, void* view);  // web-view layer hook (see gtk.app.cpp)

  // `alive`, when given, is asked again before an event held for a page that is not ready yet is
  // delivered; false drops it.
  void emit_to(std::string_view label, std::string_view event, const Json& payload,
               std::function<bool()> alive = {});
  void emit_all(std::string_view event, const Json& payload);
  void window_focus_changed(const std::string& label, bool focused);

  // Scheme our own pages are served from ("app"); pages elsewhere get every call refused.
  static bool is_local_page(std::string_view url);

  // Test access.
  bool is_ready(const std::string& label) const;
  std::size_t queued(const std::string& label) const;

  std::function<void(const std::string& label, void* view)> on_attach;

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

  void route(InvokeRequest& req);
  bool core_group(std::string_view group, std::string_view cmd, InvokeRequest& req);
  void deliver_now(const std::string& label, Page& page, const std::string& event,
                   const std::string& payload_text, bool targeted);
  void emit_text(std::string_view label, std::string_view event, std::string payload_text,
                 bool targeted, std::function<bool()> alive);

  AppHandle& app_;
  const PermissionAuthority& permissions_;
  InvokeHandler& invoke_;
  std::vector<std::unique_ptr<Extension>>& extensions_;
  DeliverFn deliver_;
  std::map<std::string, Page, std::less<>> pages_;
  std::int64_t next_listener_id_ = 1;
};

}  // namespace platform
