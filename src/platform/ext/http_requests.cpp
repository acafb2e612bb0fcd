#include "platform/ext/http_requests.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/tasks.h"

namespace platform::ext {
namespace {

// How many dropped ids are remembered, so that a late call on one learns why it is gone.
constexpr std::size_t kRememberedDrops = 256;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

HeldRequests::HeldRequests(Limits limits, std::function<void(Entry&)> stop_transfer)
    : limits_(limits), stop_transfer_(std::move(stop_transfer)) {}

HeldRequests::~HeldRequests() { *self_ = nullptr; }

HeldRequests::Entry* HeldRequests::add(const std::string& page, std::optional<std::uint32_t> tag,
                                       std::uint32_t* rid) {
  if (!make_room(page)) return nullptr;
  if (tag)
    for (auto& entry : entries_)
      if (entry.second.page == page && entry.second.tag == tag) entry.second.tag.reset();
  *rid = next_rid_++;
  Entry& e = entries_[*rid];
  e.page = page;
  e.tag = tag;
  e.idle_since = Clock::now();
  return &e;
}

HeldRequests::Entry* HeldRequests::find(std::uint32_t rid) {
  auto it = entries_.find(rid);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::uint32_t> HeldRequests::find_tagged(const std::string& page,
                                                       std::uint32_t tag) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& kv) {
    return kv.second.page == page && kv.second.tag == tag;
  });
  if (it == entries_.end()) return std::nullopt;
  return it->first;
}

void HeldRequests::erase(std::uint32_t rid) { entries_.erase(rid); }

std::string HeldRequests::unknown_text(std::uint32_t rid) const {
  auto dropped = dropped_.find(rid);
  return "resource id " + std::to_string(rid) +
         (dropped == dropped_.end() ? " is invalid" : " was dropped: " + dropped->second);
}

// Below the page's cap, making room by dropping its oldest idle request when it is at the cap;
// false when every one of them has a call waiting.
bool HeldRequests::make_room(const std::string& page) {
  std::size_t held = 0;
  std::optional<std::uint32_t> oldest_idle;
  for (auto& [rid, e] : entries_) {
    if (e.page != page) continue;
    ++held;
    if (!e.waited_on() && (!oldest_idle || e.idle_since < entries_.at(*oldest_idle).idle_since))
      oldest_idle = rid;
  }
  if (held < limits_.per_page) return true;
  if (!oldest_idle) return false;
  drop(*oldest_idle,
       "the page left more than " + std::to_string(limits_.per_page) + " answers unread");
  return true;
}

// Forgets an idle request and stops its transfer; a later call on its id learns `why`.
void HeldRequests::drop(std::uint32_t rid, std::string why) {
  auto it = entries_.find(rid);
  if (it == entries_.end()) return;
  stop_transfer_(it->second);
  entries_.erase(it);
  dropped_[rid] = std::move(why);
  while (dropped_.size() > kRememberedDrops) dropped_.erase(dropped_.begin());
}

// Drops every request that no call has waited on for the unread limit, then waits for the
// next one to come due. The timer runs on the runtime; the sweep itself on the main thread.
void HeldRequests::sweep(AppHandle& app) {
  sweep_due_.reset();
  const auto now = Clock::now();
  std::vector<std::uint32_t> stale;
  for (auto& [rid, e] : entries_)
    if (!e.waited_on() && now - e.idle_since >= limits_.unread_limit) stale.push_back(rid);
  for (std::uint32_t rid : stale)
    drop(rid, "its answer was not read within " + duration_text(limits_.unread_limit));
  schedule_sweep(app);
}

void HeldRequests::schedule_sweep(AppHandle& app) {
  std::optional<Clock::time_point> due;
  for (auto& [rid, e] : entries_)
    if (!e.waited_on()) due = std::min(due.value_or(Clock::time_point::max()), e.idle_since);
  if (!due) return;
  *due += limits_.unread_limit;
  if (sweep_due_ && *sweep_due_ <= *due) return;
  sweep_due_ = due;
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(app.tasks().io());
  timer_->expires_at(*due);  // a wait armed for later is cancelled
  timer_->async_wait(
      [self = std::weak_ptr<HeldRequests*>(self_), app = &app](boost::system::error_code ec) {
        if (ec) return;
        app->post_to_main([self, app] {
          if (auto s = self.lock(); s && *s) (*s)->sweep(*app);
        });
      });
}

}  // namespace platform::ext
