/*
 * Checks the poll timer in two layers. The PollDue tests call the period and due-time arithmetic
 * with chosen time points, so they need no waiting. The PollTimer tests run the real task against
 * a TimedApp: the task posts ticks from its own thread, the test drains them on the main side, and
 * start, restart and stop act through one shared PollTimerState. Their timing checks use lower
 * bounds on gaps, which a slow machine does not break.
 */
#include "commands/poll_timer.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <limits>

#include "fakes/fake_app.h"

namespace {

using namespace std::chrono_literals;
using velmor::PollClock;

// Up to and including 5 ms late, the next due time is counted from the old one; beyond that, from
// the moment the tick was seen. With due at 10 s and a period of 1 s, a tick seen at 10.005 s
// leads to 11 s, one at 10.006 s to 11.006 s, and one at 13.5 s to 14.5 s.
TEST(PollDue, LateTicksRestartThePeriodFromTheirObservation) {
  const PollClock::time_point due{10s};
  const PollClock::duration period = 1000ms;
  struct Case {
    const char* name;
    PollClock::duration late;
    PollClock::time_point expected;
  };
  const Case cases[] = {
      {"on time", 0ms, due + period},
      {"5 ms late keeps the schedule", 5ms, due + period},
      {"5 ms and a bit late is late", 5ms + 1ns, due + 5ms + 1ns + period},
      {"6 ms late", 6ms, due + 6ms + period},
      {"several periods late: one period after it, no catching up", 3500ms, due + 3500ms + period},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velmor::next_poll_due(due, due + c.late, period), c.expected);
  }
}

TEST(PollDue, HugePeriodsSaturateInsteadOfOverflowing) {
  const auto max_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(velmor::poll_period(0), PollClock::duration::zero());
  EXPECT_EQ(velmor::poll_period(3000), 3000ms);
  EXPECT_EQ(velmor::poll_period(max_ms), PollClock::duration::max());
  // The cast rounds down, so this is the greatest whole number of milliseconds the clock's
  // duration can hold. It must convert exactly, and one more must saturate.
  const auto largest_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(PollClock::duration::max());
  EXPECT_EQ(velmor::poll_period(largest_ms.count()), largest_ms);
  EXPECT_EQ(velmor::poll_period(largest_ms.count() + 1), PollClock::duration::max());

  const PollClock::time_point now = PollClock::now();
  EXPECT_EQ(velmor::next_poll_due(now, now, velmor::poll_period(max_ms)),
            PollClock::time_point::max());
  // The period here is below the maximum, so the addition itself has to saturate: now + 1h + (max
  // - 1h) is past the end of the clock.
  EXPECT_EQ(velmor::next_poll_due(now, now + 1h, PollClock::duration::max() - 1h),
            PollClock::time_point::max());
}

// Notes when each event was posted, on the task's own thread, to see the task's own timing.
class TimedApp : public fakes::FakeApp {
 public:
  using FakeApp::FakeApp;
  void post_to_main(std::function<void()> fn) override {
    {
      // The task's thread writes the list while the test thread reads it through posted(). The
      // lock is released before the base call, so it is not held while the app does its own work.
      std::lock_guard lock(mu_);
      posted_.push_back(PollClock::now());
    }
    FakeApp::post_to_main(std::move(fn));
  }
  std::vector<PollClock::time_point> posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }
  // Counts ticks emitted to the window, not posts: while posts wait in the main queue, posted_ can
  // be ahead of this number.
  std::size_t ticks() const { return payloads("settings", "poll-tick").size(); }

 private:
  std::mutex mu_;
  std::vector<PollClock::time_point> posted_;
};

TEST(PollTimer, FirstTickAtOnceThenOncePerPeriod) {
  TimedApp app;
  velmor::PollTimerState state;
  velmor::start_poll_timer(app, state, "settings", 60'000);  // only the immediate tick can arrive
  ASSERT_TRUE(app.drain_until([&] { return app.ticks() == 1; }));
  EXPECT_TRUE(app.payloads("settings", "poll-tick")[0].is_null());
  EXPECT_EQ(app.events().size(), 1u);

  velmor::start_poll_timer(app, state, "settings", 30);
  ASSERT_TRUE(app.drain_until([&] { return app.ticks() >= 5; }));
  velmor::stop_poll_timer(state);
  const auto posted = app.posted();
  ASSERT_GE(posted.size(), 5u);
  // Starts at 2 because posted[0] comes from the first timer and posted[1] is the immediate tick
  // of the second, so the gap between them is no period. The bound is 30 - 5 = 25 ms: a tick 5 ms
  // late keeps the schedule, and the next one may be on time.
  for (std::size_t i = 2; i < posted.size(); ++i) {
    // A timer never fires before its due time; a tick up to 5 ms late keeps the schedule.
    EXPECT_GE(posted[i] - posted[i - 1], 25ms) << i;
  }
}

TEST(PollTimer, RestartAndStopLeaveNoOldTicks) {
  TimedApp app;
  velmor::PollTimerState state;
  velmor::start_poll_timer(app, state, "settings", 5);
  velmor::start_poll_timer(app, state, "settings", 5);
  ASSERT_TRUE(app.drain_until([&] { return app.ticks() >= 3; }));
  // Keeps the old task's token, since the restart replaces the handle and the test still has to
  // see that the task was aborted.
  const auto first = state.handle->token();

  // Restart with a long period: only the new task's immediate tick follows, even though the old
  // one may have posted ticks that are still queued.
  std::this_thread::sleep_for(20ms);
  velmor::start_poll_timer(app, state, "settings", 60'000);
  // Taken after the restart but before any draining, so an old tick still in the queue would push
  // the count past before + 1.
  const std::size_t before = app.ticks();
  ASSERT_TRUE(app.drain_until([&] { return app.ticks() == before + 1; }));
  app.drain_for(100ms);
  EXPECT_EQ(app.ticks(), before + 1);
  EXPECT_TRUE(first->aborted());

  velmor::start_poll_timer(app, state, "settings", 5);
  ASSERT_TRUE(app.drain_until([&] { return app.ticks() >= before + 3; }));
  std::this_thread::sleep_for(20ms);  // let ticks queue up
  velmor::stop_poll_timer(state);
  EXPECT_FALSE(state.handle.has_value());
  // Ticks already posted must be dropped when they are drained after the stop, so the count may
  // not grow from here.
  const std::size_t stopped_at = app.ticks();
  app.drain_for(100ms);
  EXPECT_EQ(app.ticks(), stopped_at);

  velmor::stop_poll_timer(state);  // nothing running: nothing changes
  EXPECT_FALSE(state.handle.has_value());
}

TEST(PollTimer, ZeroPeriodRunsNothingAndStopsTheOldTimer) {
  TimedApp app;
  velmor::PollTimerState state;
  velmor::start_poll_timer(app, state, "settings", 5);
  ASSERT_TRUE(app.drain_until([&] { return app.ticks() >= 1; }));
  // Zero means off: not even the immediate tick is sent, but the running timer is still stopped.
  velmor::start_poll_timer(app, state, "settings", 0);
  EXPECT_FALSE(state.handle.has_value());
  const std::size_t at = app.ticks();
  app.drain_for(100ms);
  EXPECT_EQ(app.ticks(), at);
}

TEST(PollTimer, HugePeriodTicksOnceOnly) {
  TimedApp app;
  velmor::PollTimerState state;
  velmor::start_poll_timer(app, state, "settings", std::numeric_limits<std::uint64_t>::max());
  // The task stays alive, waiting for a due time at the end of the clock. A due time that wrapped
  // round into the past would show up as further ticks at once.
  ASSERT_TRUE(state.handle.has_value());
  ASSERT_TRUE(app.drain_until([&] { return app.ticks() == 1; }));
  app.drain_for(100ms);
  EXPECT_EQ(app.ticks(), 1u);
  velmor::stop_poll_timer(state);
}

TEST(PollTimer, HeldUpTaskDoesNotBurst) {
  TimedApp app(1);  // one worker, so a blocking job holds the task up
  velmor::PollTimerState state;
  velmor::start_poll_timer(app, state, "settings", 30);
  ASSERT_TRUE(app.drain_until([&] { return app.ticks() >= 2; }));

  std::promise<void> release;
  // Occupies the only worker until the promise is set, so the timer's expiry cannot be handled
  // meanwhile.
  boost::asio::post(app.tasks().io(), [f = release.get_future()]() mutable { f.wait(); });
  std::this_thread::sleep_for(150ms);  // five periods go by
  // Read before the worker is let go, so each tick posted after the release has a time at or after
  // this one.
  const PollClock::time_point released = PollClock::now();
  release.set_value();
  ASSERT_TRUE(app.drain_until([&] { return app.ticks() >= 5; }));
  velmor::stop_poll_timer(state);

  std::vector<PollClock::time_point> after;
  for (auto t : app.posted())
    if (t >= released) after.push_back(t);
  ASSERT_GE(after.size(), 3u);
  // Making up for the five missed periods would post ticks back to back. Only the first tick after
  // the release may be late; from there the usual 25 ms minimum holds.
  for (std::size_t i = 1; i < after.size(); ++i) {
    EXPECT_GE(after[i] - after[i - 1], 25ms) << "burst at tick " << i;
  }
}

}  // namespace
