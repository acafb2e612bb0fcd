#pragma once
// The poll timer: a task on the shared runtime that emits "poll-tick" (payload null) to the window
// it is started for, at once and then once per period. At most one runs; its handle lives in
// PollTimerState.
//
// Threads: the commands run on the main thread and are the only users of the state's lock; the
// task runs on a runtime worker and never takes it. Aborting never waits: an emission already
// posted by the old task is dropped on the main thread (the event carries the task's token).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/app_handle.h"
#include "platform/tasks.h"

namespace velmor {

struct PollTimerState {
  std::mutex mutex;
  std::optional<platform::TaskHandle> handle;
};

using PollClock = std::chrono::steady_clock;

// Ticks observed more than this after their due time are late.
inline constexpr std::chrono::milliseconds kLateTickSlack{5};

// The due time after a tick that was due at `due` and observed at `observed`: one period after
// `due`, or one period after `observed` when the tick was late (missed ticks are never caught
// up). Saturates at the clock's maximum instead of overflowing.
PollClock::time_point next_poll_due(PollClock::time_point due, PollClock::time_point observed,
                                    PollClock::duration period);

// `interval_ms` in milliseconds as a clock duration, capped at what the clock can hold.
PollClock::duration poll_period(std::uint64_t interval_ms);

// Aborts a running timer (without waiting), then starts a new one whose first tick, to the window
// `label`, is at once. A period of 0 starts nothing (a zero period cannot tick), leaving the timer
// stopped.
void start_poll_timer(platform::AppHandle& app, PollTimerState& state, std::string_view label,
                      std::uint64_t interval_ms);

// Aborts the running timer, if any.
void stop_poll_timer(PollTimerState& state);

}  // namespace velmor
