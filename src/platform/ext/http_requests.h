#pragma once
// The requests that the HTTP fetch extension holds for its pages, by resource id, and the rules
// that keep the table small. A page holds at most its share of them: when it makes one more at the
// cap, its oldest idle request is dropped, and when none of them is idle the new one is refused.
// A request on which no page call has waited for the unread limit (its head answered and its body
// never read, or never sent at all) is dropped by the sweep. A dropped request's transfer is
// stopped and its id is remembered, the latest ones, with why it went, so that a later call on it
// is told.
//
// Threads: main thread only. The sweep's timer waits on the application's runtime and posts the
// sweep back to the main thread; a sweep that arrives after the table is gone does nothing.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/app_handle.h"
#include "platform/ext/http_client.h"
#include "platform/json.h"

namespace platform::ext {

class Base64Body;  // the body as the page reads it (http.cpp)

class HeldRequests {
 public:
  using Clock = std::chrono::steady_clock;

  // One page request.
  struct Entry {
    enum class Phase { Created, Sending, Head, Done, Failed };
    Phase phase = Phase::Created;
    std::string page;                  // the window label of the page that made it
    std::optional<std::uint32_t> tag;  // the page's own name for it, for a cancel before the head
    Clock::time_point idle_since;      // when a page call last stopped waiting on it
    HttpRequest request;
    HttpClient::RequestId sent_as = 0;
    std::shared_ptr<Base64Body> body;  // set by the extension as it makes the request
    Json head;  // the fetch_send answer of a head that came with the whole body, until the end
    std::function<void(Json)> send_resolve, send_reject;  // a waiting fetch_send
    std::function<void(Json)> body_resolve, body_reject;  // a waiting fetch_read_body
    std::string error;

    bool waited_on() const { return send_resolve || body_resolve; }
  };

  struct Limits {
    std::chrono::milliseconds unread_limit;
    std::size_t per_page;
  };

  // `stop_transfer` is called with each request that is dropped, to stop its transfer.
  HeldRequests(Limits limits, std::function<void(Entry&)> stop_transfer);
  ~HeldRequests();
  HeldRequests(const HeldRequests&) = delete;
  HeldRequests& operator=(const HeldRequests&) = delete;

  std::size_t size() const { return entries_.size(); }

  // A new request of `page`, idle from now, under a new id (in *rid), after making room for it:
  // at the page's cap its oldest idle request is dropped. A `tag` the page gave an older request
  // is taken over. nullptr, with nothing made, when every request of the page has a call waiting.
  Entry* add(const std::string& page, std::optional<std::uint32_t> tag, std::uint32_t* rid);

  Entry* find(std::uint32_t rid);  // nullptr when no request has the id
  // The id of the request of `page` with `tag`, if it has one.
  std::optional<std::uint32_t> find_tagged(const std::string& page, std::uint32_t tag) const;
  void erase(std::uint32_t rid);  // forgets a request that is answered or cancelled

  // Why no request has the id: "resource id <rid> is invalid", or "resource id <rid> was
  // dropped: <why>" for one the table dropped lately.
  std::string unknown_text(std::uint32_t rid) const;

  // Arms the sweep for when the request idle longest comes due, unless it is armed for then or
  // earlier already; `app` runs the timer and the sweep. Called after anything that may leave a
  // request idle.
  void schedule_sweep(AppHandle& app);

 private:
  bool make_room(const std::string& page);
  void drop(std::uint32_t rid, std::string why);
  void sweep(AppHandle& app);

  Limits limits_;
  std::function<void(Entry&)> stop_transfer_;
  std::map<std::uint32_t, Entry> entries_;
  std::map<std::uint32_t, std::string> dropped_;  // the latest dropped ids, with why
  std::uint32_t next_rid_ = 1;
  // The sweep's timer and what it holds of us: a sweep posted after our end reaches nothing.
  std::shared_ptr<HeldRequests*> self_ = std::make_shared<HeldRequests*>(this);
  std::optional<Clock::time_point> sweep_due_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace platform::ext
