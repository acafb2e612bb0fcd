#pragma once
// An HTTP client on libcurl's multi interface, for the page fetch and the updater's download.
// Redirects are followed here, one hop at a time, each target checked before anything is sent to
// it; only http and https are spoken; TLS certificates and host names are always verified.
//
// Threads: one worker thread, started by the constructor and joined by the destructor, owns every
// transfer and runs the BodySinks. The first client of a run opens libcurl on its worker
// (curl_library.h), so requests made meanwhile wait there, never the caller; without the library
// every request fails with the reason. start(), cancel() and every callback belong to the main
// thread: results reach it through the poster given at construction, in order (a request's head
// before its end). No callback of a request runs once cancel() of it, or the client's destructor,
// has returned.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ext/http_rules.h"
#include "platform/result.h"

namespace platform::ext {

// The category of the error that ends a request whose body went over its cap.
inline constexpr const char* kBodyCapCategory = "body_cap";

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};  // the whole request, redirects included
  std::size_t body_cap = 16u << 20;                 // bytes of decoded body
  int max_redirects = 10;
};

struct HttpHead {
  long status = 0;
  std::string status_text;
  HttpHeaders headers;  // as received, in order
  std::string url;      // the address that answered, after redirects
  // The whole body had reached the sink when the head was handed over: on_done follows at once.
  bool complete = false;
};

// Where a response body goes. Worker thread only; the client never hands it more than the cap.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next bytes of the body. An error ends the request with that error.
  virtual Result<void> write(std::string_view bytes) = 0;
  // Once, after the last write of a complete body (never after a failure). An error fails it.
  virtual Result<void> finish() { return {}; }
};

// Keeps the body in memory; read `bytes` once the request is done.
class MemoryBodySink : public BodySink {
 public:
  Result<void> write(std::string_view bytes) override {
    this->bytes.append(bytes);
    return {};
  }
  std::string bytes;
};

// Writes the body to `fd`, which stays open and owned by the caller.
std::shared_ptr<BodySink> fd_body_sink(int fd);

struct HttpRequest {
  std::string method = "GET";  // sent as given; HEAD asks for no body
  std::string url;             // absolute http(s); sent as canonical_url(url)
  HttpHeaders headers;
  std::optional<std::string> body;
  HttpLimits limits;
  // Asked on the worker thread before a redirect is followed. `target` is the resolved address,
  // or the Location text as received when it does not resolve (such a redirect is never
  // followed). An error refuses the redirect and ends the request with that error. Absent: every
  // http(s) target is followed.
  std::function<Result<void>(const std::string& target)> check_redirect;
  // Where the final answer's body goes; absent: it is read and dropped.
  std::shared_ptr<BodySink> body_sink;
  // A PEM file of the certificate authorities that the server's certificate is verified
  // against, in place of the system's; empty: the system's. Verification itself is never off.
  // Only tests set it (HttpOptions::test_ca_file, UpdaterOptions::test_ca_file).
  std::string ca_file;
};

// A request's results, on the main thread. on_head comes at most once, with the final answer's
// head; then exactly one of on_done (the whole body went to the sink) and on_fail ends the
// request. A failure may come without a head. Any callback may be left empty. The head is handed
// over once the worker has taken in what the socket held with it, so a small answer's head comes
// marked complete, right before its on_done.
struct HttpCallbacks {
  std::function<void(HttpHead head)> on_head;
  std::function<void()> on_done;
  std::function<void(Error error)> on_fail;
};

class HttpClient {
 public:
  using RequestId = std::uint64_t;
  // Runs a function on the main thread, in posting order; called from the worker thread.
  using Poster = std::function<void(std::function<void()>)>;

  explicit HttpClient(Poster post_to_main);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request`. Main thread.
  RequestId start(HttpRequest request, HttpCallbacks callbacks);
  // Stops the request (its connection is closed) and drops its callbacks; an unknown or finished
  // id is ignored. Main thread.
  void cancel(RequestId id);

 private:
  class Worker;
  struct Calls;
  std::shared_ptr<Calls> calls_;  // main thread
  std::unique_ptr<Worker> worker_;
  RequestId next_id_ = 1;
};

}  // namespace platform::ext
