#pragma once
// A fake application handle for native tests. post_to_main() queues into a list that the test
// drains by hand on its own thread, which thereby plays the main thread; emit_to() records every
// event. It owns a real TaskRuntime, so tasks run on real worker threads.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "platform/tasks.h"

namespace fakes {

struct EmittedEvent {
  std::string label;
  std::string event;
  platform::Json payload;
};

class FakeApp : public platform::AppHandle {
 public:
  explicit FakeApp(unsigned workers = 2) : runtime_(workers) {}
  ~FakeApp() override { runtime_.stop(); }

  // ---- any thread
  void post_to_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  platform::TaskRuntime& tasks() override { return runtime_; }

  // ---- the test thread ("main")
  // Runs the functions queued so far, in posting order. Functions queued meanwhile wait for the
  // next call, so a task that posts without pause cannot keep this from returning.
  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(queue_);
    }
    for (auto& fn : batch) fn();
  }
  // Drains until pred() holds or the timeout passes; returns pred(). pred() runs on this thread.
  bool drain_until(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      drain();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return pred();
      // Wake on a post, or after a short step for conditions that no post announces.
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kPollStep),
                     [&] { return !queue_.empty(); });
    }
  }
  // Drains for a while, whatever arrives.
  void drain_for(std::chrono::milliseconds d) {
    drain_until([] { return false; }, d);
  }

  const std::vector<EmittedEvent>& events() const { return events_; }
  void clear_events() { events_.clear(); }
  // Payloads of `event` sent to `label`, in order.
  std::vector<platform::Json> payloads(std::string_view label, std::string_view event) const {
    std::vector<platform::Json> out;
    for (const auto& e : events_)
      if (e.label == label && e.event == event) out.push_back(e.payload);
    return out;
  }

  void emit_to(std::string_view label, std::string_view event,
               const platform::Json& payload) override {
    events_.push_back({std::string(label), std::string(event), payload});
  }
  void eval_script(std::string_view, std::string) override {}
  platform::WindowHandle* window(std::string_view) override { return nullptr; }
  platform::WindowHandle* create_window(const platform::WindowSpec&) override { return nullptr; }
  std::vector<platform::MonitorInfo> monitors() override { return {}; }
  void exit(int code) override { exit_code_ = code; }
  std::filesystem::path data_dir() const override { return {}; }
  const std::string& identifier() const override { return identifier_; }
  const std::string& version() const override { return version_; }
  const std::string& product_name() const override { return product_name_; }

  int exit_code_ = -1;
  static constexpr std::chrono::milliseconds kPollStep{2};

 protected:
  void* state_ptr(std::type_index) override { std::abort(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<EmittedEvent> events_;
  std::string identifier_ = "test.app", version_ = "0.0.0", product_name_ = "Test";
  platform::TaskRuntime runtime_;  // last: its workers stop before the queue goes away
};

}  // namespace fakes
