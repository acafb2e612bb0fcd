#pragma once
// The asynchronous runtime: one boost::asio::io_context run by worker threads, and task handles
// with abort.
//
// Abort contract: TaskHandle::abort() returns at once (never waits). It sets the token's flag and
// posts a cancel onto the task's strand; every resume point of a task (its first run included)
// checks the flag first. Events that a task sends to pages go through post_event(), which carries
// the token to the main thread and drops the event there if the task was aborted by then. Since
// abort() is called on the main thread, once it has returned no event of that task reaches a page.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/json.h"

namespace platform {

class AppHandle;

class AbortToken {
 public:
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  void set() { aborted_.store(true, std::memory_order_release); }
  // Sets the flag; true only for the call that set it first (abort posts its cancel once).
  bool try_set() { return !aborted_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> aborted_{false};
};

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Owns the io_context and its workers. Threads start in the constructor and are joined by the
// destructor (or by stop()). An exception that escapes a handler ends only that handler: the
// worker goes back to running the context. stop() must not be called from a worker thread.
class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned workers = 2);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  boost::asio::io_context& io() { return io_; }
  Strand make_strand() { return boost::asio::make_strand(io_); }
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Handle of a spawned task. Copyable; abort() is idempotent and safe from any thread.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(std::shared_ptr<AbortToken> token, Strand strand, std::function<void()> on_abort)
      : token_(std::move(token)), strand_(std::move(strand)), on_abort_(std::move(on_abort)) {}
  // Sets the flag and posts `on_abort` (the task's cancel) onto its strand. Returns at once.
  void abort();
  const std::shared_ptr<AbortToken>& token() const { return token_; }

 private:
  std::shared_ptr<AbortToken> token_;
  std::optional<Strand> strand_;
  std::function<void()> on_abort_;
};

// From a task (any thread): emit `event` to window `label` on the main thread unless `token` has
// been aborted by the time the main thread runs it.
void post_event(AppHandle& app, std::shared_ptr<AbortToken> token, std::string label,
                std::string event, Json payload);

}  // namespace platform
