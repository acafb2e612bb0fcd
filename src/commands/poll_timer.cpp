/*
 * Runs a repeating tick as a chain of one-shot waits on a strand. Starting a timer first aborts
 * the held one, then creates a task and keeps only its handle in the shared state. Each tick posts
 * its event, computes the next due time and waits again. The pending wait owns the task, so the
 * task goes away once no further wait is queued.
 */
#include "commands/poll_timer.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <limits>
#include <memory>
#include <string>

namespace velmor {

namespace {

// One run of the timer. Lives on its strand; every resume point checks the abort flag first.
class PollTimerTask : public std::enable_shared_from_this<PollTimerTask> {
 public:
  PollTimerTask(platform::AppHandle& app, platform::Strand strand, std::string label,
                PollClock::duration period)
      : app_(app),
        label_(std::move(label)),
        strand_(std::move(strand)),
        timer_(strand_),
        period_(period),
        token_(std::make_shared<platform::AbortToken>()) {}

  platform::TaskHandle start() {
    // Posted rather than called, so that due_ and timer_ are first touched on the strand, not on
    // the caller's thread.
    boost::asio::post(strand_, [self = shared_from_this()] { self->on_start(); });
    // Weak, so that a handle kept in the state does not keep a finished task alive.
    std::weak_ptr<PollTimerTask> weak = weak_from_this();
    return platform::TaskHandle(token_, strand_, [weak] {
      if (auto self = weak.lock()) self->timer_.cancel();
    });
  }

 private:
  void on_start() {
    if (token_->aborted()) return;
    due_ = PollClock::now();  // the first tick is due at once
    wait();
  }

  void wait() {
    // An absolute time, so that small delays in running the handler do not add up from tick to
    // tick.
    timer_.expires_at(due_);
    timer_.async_wait(boost::asio::bind_executor(
        strand_,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->on_tick(ec); }));
  }

  void on_tick(const boost::system::error_code& ec) {
    if (token_->aborted() || ec) return;
    const PollClock::time_point observed = PollClock::now();
    platform::post_event(app_, token_, label_, "poll-tick", nullptr);
    due_ = next_poll_due(due_, observed, period_);
    if (due_ == PollClock::time_point::max()) return;  // beyond the clock: no further tick
    wait();
  }

  platform::AppHandle& app_;
  const std::string label_;  // the window that gets the ticks
  platform::Strand strand_;
  boost::asio::steady_timer timer_;
  PollClock::duration period_;
  std::shared_ptr<platform::AbortToken> token_;
  PollClock::time_point due_{};
};

PollClock::time_point saturating_add(PollClock::time_point t, PollClock::duration d) {
  // Compares with the room left before adding, because overflow of the signed count would be
  // undefined.
  if (d > PollClock::time_point::max() - t) return PollClock::time_point::max();
  return t + d;
}

void abort_held(PollTimerState& state) {
  if (!state.handle) return;
  platform::TaskHandle old = std::move(*state.handle);
  state.handle.reset();
  old.abort();
}

}  // namespace

PollClock::duration poll_period(std::uint64_t interval_ms) {
  using Rep = PollClock::duration::rep;
  constexpr auto max_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(PollClock::duration::max()).count();
  // Checked before converting, since scaling milliseconds to finer clock ticks could overflow; a
  // 64-bit nanosecond clock holds 9,223,372,036,854 ms.
  if (interval_ms > static_cast<std::uint64_t>(max_ms)) return PollClock::duration::max();
  return std::chrono::duration_cast<PollClock::duration>(
      std::chrono::milliseconds(static_cast<Rep>(interval_ms)));
}

PollClock::time_point next_poll_due(PollClock::time_point due, PollClock::time_point observed,
                                    PollClock::duration period) {
  // With due 5000 ms and period 1000 ms, a tick observed at 5003 leads to 6000, one observed at
  // 5200 to 6200.
  const bool late = observed > due && observed - due > kLateTickSlack;
  return saturating_add(late ? observed : due, period);
}

void start_poll_timer(platform::AppHandle& app, PollTimerState& state, std::string_view label,
                      std::uint64_t interval_ms) {
  std::lock_guard lock(state.mutex);
  // Comes before the zero check, so that an interval of 0 also stops a running timer.
  abort_held(state);
  if (interval_ms == 0) return;  // a zero period would tick without pause: run no timer
  auto task = std::make_shared<PollTimerTask>(app, app.tasks().make_strand(), std::string(label),
                                              poll_period(interval_ms));
  state.handle = task->start();
}

void stop_poll_timer(PollTimerState& state) {
  std::lock_guard lock(state.mutex);
  abort_held(state);
}

}  // namespace velmor
