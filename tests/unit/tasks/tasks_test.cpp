// The runtime and task handles: abort before and after the first run, abort from another thread,
// and the main-thread drop of events posted by an aborted task.
#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "fakes/fake_app.h"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

// A minimal task in the house shape: its first run and every later step check the token.
struct CountingTask {
  std::shared_ptr<platform::AbortToken> token = std::make_shared<platform::AbortToken>();
  std::atomic<int> runs{0};
  std::atomic<int> cancels{0};
  std::atomic<std::thread::id> ran_on{};
};

TEST(TaskRuntime, RunsHandlersOnItsWorkersNotTheCaller) {
  platform::TaskRuntime rt(2);
  std::promise<std::thread::id> where;
  net::post(rt.io(), [&] { where.set_value(std::this_thread::get_id()); });
  auto f = where.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(TaskRuntime, AHandlerThatThrowsDoesNotStopTheWorkers) {
  platform::TaskRuntime rt(1);
  net::post(rt.io(), [] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  net::post(rt.io(), [&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TaskRuntime, StopJoinsAndIsIdempotent) {
  // Both workers are inside a handler when stop() is called, and each goes on for a while after
  // it sees the stop: stop() returns only once both have finished. The state outlives the runtime.
  struct Shared {
    std::latch running{2};
    std::atomic<int> finished{0};
  };
  auto shared = std::make_shared<Shared>();
  platform::TaskRuntime rt(2);
  for (int i = 0; i < 2; ++i)
    net::post(rt.io(), [shared, &io = rt.io()] {
      shared->running.count_down();
      while (!io.stopped()) std::this_thread::yield();
      std::this_thread::sleep_for(50ms);
      shared->finished.fetch_add(1);
    });
  shared->running.wait();
  rt.stop();
  EXPECT_EQ(shared->finished.load(), 2);
  rt.stop();  // returns at once, and so does the destructor's stop
  EXPECT_EQ(shared->finished.load(), 2);
}

TEST(TaskHandle, AbortBeforeTheFirstRunSkipsTheTaskAndCancelsOnItsStrand) {
  // Hold both workers so the task is still queued when it is aborted. The latches outlive the
  // runtime: a worker may still be inside release.wait() when the test body ends.
  std::latch release(1);
  std::latch held(2);
  platform::TaskRuntime rt(2);
  for (int i = 0; i < 2; ++i)
    net::post(rt.io(), [&] {
      held.count_down();
      release.wait();
    });
  held.wait();

  CountingTask t;
  auto strand = rt.make_strand();
  std::promise<void> cancelled;
  net::post(strand, [&] {
    if (t.token->aborted()) return;
    ++t.runs;
  });
  platform::TaskHandle h(t.token, strand, [&] {
    ++t.cancels;
    EXPECT_TRUE(strand.running_in_this_thread());
    cancelled.set_value();
  });
  platform::TaskHandle copy = h;
  h.abort();     // returns at once although no worker is free
  copy.abort();  // idempotent across copies: the cancel is posted once
  h.abort();
  EXPECT_TRUE(t.token->aborted());
  release.count_down();
  ASSERT_EQ(cancelled.get_future().wait_for(10s), std::future_status::ready);
  std::promise<void> flushed;
  net::post(strand, [&] { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_EQ(t.runs.load(), 0);
  EXPECT_EQ(t.cancels.load(), 1);
}

TEST(TaskHandle, EmptyHandleAbortIsHarmless) {
  platform::TaskHandle h;
  h.abort();
  EXPECT_EQ(h.token(), nullptr);
}

TEST(PostEvent, DeliversInPostingOrderOnTheDrainingThread) {
  fakes::FakeApp app;
  auto token = std::make_shared<platform::AbortToken>();
  std::promise<void> posted;
  net::post(app.tasks().io(), [&] {
    for (int i = 0; i < 50; ++i) platform::post_event(app, token, "settings", "n", i);
    platform::post_event(app, nullptr, "hud", "untracked", nullptr);  // no token: never dropped
    posted.set_value();
  });
  posted.get_future().wait();
  EXPECT_TRUE(app.events().empty());  // nothing reaches a page before the main thread runs
  app.drain();
  auto ns = app.payloads("settings", "n");
  ASSERT_EQ(ns.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ns[i], i);
  EXPECT_EQ(app.payloads("hud", "untracked").size(), 1u);
}

TEST(PostEvent, EventsStillQueuedWhenTheAbortReturnsAreDropped) {
  fakes::FakeApp app;
  auto token = std::make_shared<platform::AbortToken>();
  auto strand = app.tasks().make_strand();
  platform::TaskHandle h(token, strand, [] {});
  // The task emitted before the abort, but the main thread had not delivered yet.
  platform::post_event(app, token, "settings", "before", 1);
  h.abort();
  platform::post_event(app, token, "settings", "after", 2);
  app.drain();
  EXPECT_TRUE(app.events().empty());
}

// A worker floods events while the main thread aborts between drains: whatever was delivered
// came before the abort returned, nothing after.
TEST(PostEvent, NoEventAfterAbortReturnsUnderARunningTask) {
  std::atomic<bool> stop{false};  // outlives `app`, whose worker reads it until it is joined
  fakes::FakeApp app;
  auto token = std::make_shared<platform::AbortToken>();
  auto strand = app.tasks().make_strand();
  platform::TaskHandle h(token, strand, [] {});
  std::promise<void> started;
  net::post(strand, [&] {
    started.set_value();
    // Deliberately ignores the flag between emits: the drop on the main thread must hold alone.
    while (!stop.load()) platform::post_event(app, token, "settings", "tick", nullptr);
  });
  started.get_future().wait();
  app.drain_until([&] { return app.events().size() > 100; });
  h.abort();
  const auto delivered = app.events().size();
  app.drain_for(50ms);
  EXPECT_EQ(app.events().size(), delivered);
  stop = true;  // the loop holds the strand, so the posted cancel could not end it
}

}  // namespace
