// Asio runtime and task handles: see tasks.h for the abort contract.
#include "platform/tasks.h"

#include <boost/asio/post.hpp>

#include "platform/app_handle.h"

namespace platform {

TaskRuntime::TaskRuntime(unsigned workers) : guard_(boost::asio::make_work_guard(io_)) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;  // stopped, or out of work after stop() released the guard
        } catch (...) {
          // A task whose handler threw is dropped with whatever it owned; the others go on.
        }
      }
    });
  }
}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void TaskHandle::abort() {
  if (!token_) return;
  if (!token_->try_set()) return;  // already aborted through this or another copy
  if (strand_ && on_abort_) boost::asio::post(*strand_, on_abort_);
}

void post_event(AppHandle& app, std::shared_ptr<AbortToken> token, std::string label,
                std::string event, Json payload) {
  app.post_to_main([&app, token = std::move(token), label = std::move(label),
                    event = std::move(event), payload = std::move(payload)] {
    // Checked on the main thread, where abort() is called: an abort that has returned before
    // this runs drops the event.
    if (token && token->aborted()) return;
    std::function<bool()> alive;
    if (token) alive = [token] { return !token->aborted(); };
    app.emit_to_while(label, event, payload, std::move(alive));
  });
}

}  // namespace platform
