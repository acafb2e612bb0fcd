#include "platform/ext/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/descriptors.h"
#include "platform/ext/curl_library.h"

namespace platform::ext {

namespace {

using Clock = std::chrono::steady_clock;

// The worker's wait with no transfer under way: long, as only an op or the stop ends it (each
// wakes the poll); an hour, so even a wake-up lost to the library costs no more than that.
constexpr int kIdleWaitMs = 3600 * 1000;

Error http_error(std::string text) { return make_error("http", std::move(text)); }

class FdBodySink final : public BodySink {
 public:
  explicit FdBodySink(int fd) : fd_(fd) {}
  Result<void> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return make_error("io", std::string("cannot write the body: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

// ---- worker -> main thread events
struct HeadEvent {
  HttpHead head;
};
struct DoneEvent {};
struct FailEvent {
  Error error;
};
using Event = std::variant<HeadEvent, DoneEvent, FailEvent>;
using EventSink = std::function<void(HttpClient::RequestId, Event)>;

}  // namespace

std::shared_ptr<BodySink> fd_body_sink(int fd) { return std::make_shared<FdBodySink>(fd); }

// The callbacks of live requests. Main thread only; worker events reach it through the poster and
// find nothing once their request was cancelled or the client is gone.
struct HttpClient::Calls {
  std::map<RequestId, HttpCallbacks> live;

  void on_event(RequestId id, Event ev) {
    auto it = live.find(id);
    if (it == live.end()) return;
    if (auto* head = std::get_if<HeadEvent>(&ev)) {
      // A copy: the callback may cancel its own request.
      auto on_head = it->second.on_head;
      if (on_head) on_head(std::move(head->head));
      return;
    }
    HttpCallbacks calls = std::move(it->second);
    live.erase(it);
    if (auto* fail = std::get_if<FailEvent>(&ev)) {
      if (calls.on_fail) calls.on_fail(std::move(fail->error));
    } else if (calls.on_done) {
      calls.on_done();
    }
  }
};

// One transfer as the worker sees it. Worker thread only.
struct Transfer {
  const CurlLibrary* curl = nullptr;
  HttpClient::RequestId id = 0;
  HttpRequest request;
  std::string url;  // current address (changes with redirects)
  int redirects = 0;
  Clock::time_point deadline;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // response state of the current hop
  std::string status_text;
  HttpHeaders headers;
  std::optional<std::string> location;
  bool redirect = false;
  bool head_sent = false;
  // The final head, from its end until the worker's pass ends (or the body's end, if sooner).
  std::optional<HttpHead> held_head;
  bool over_cap = false;
  std::optional<Error> sink_error;
  std::size_t body_bytes = 0;
};

class HttpClient::Worker {
 public:
  explicit Worker(EventSink sink) : sink_(std::move(sink)) {
    thread_ = std::thread([this] { run(); });
  }

  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake();
    thread_.join();
    if (multi_) curl_->multi_cleanup(multi_);
  }

  void start(RequestId id, HttpRequest request) { push(Op{id, std::move(request), false}); }
  void cancel(RequestId id) { push(Op{id, {}, true}); }

 private:
  struct Op {
    RequestId id;
    HttpRequest request;
    bool cancel;
  };

  void push(Op op) {
    {
      std::lock_guard lock(mu_);
      ops_.push_back(std::move(op));
    }
    wake();
  }

  // Wakes the worker wherever it waits: in the library's poll once the multi handle exists;
  // before that it is opening the library and looks at the ops when it is done, or it found no
  // library and waits on the condition.
  void wake() {
    CURLM* multi = nullptr;
    {
      std::lock_guard lock(mu_);
      multi = multi_;
    }
    if (multi) {
      curl_->multi_wakeup(multi);
    } else {
      cv_.notify_one();
    }
  }

  // Opens the library on this thread: the first client of a run waits for it here, not the main
  // thread. Then the multi handle, whose wake-up socket pair curl makes without close-on-exec and
  // gives no way to ask for: marked at once.
  void run() {
    Result<const CurlLibrary*> lib = curl_library();
    CURLM* multi = lib ? (*lib)->multi_init() : nullptr;
    if (multi) mark_descriptors_close_on_exec();
    {
      std::lock_guard lock(mu_);
      if (lib) curl_ = *lib;
      multi_ = multi;
    }
    if (!multi) {
      fail_every_request(lib ? http_error("cannot start the HTTP client") : lib.error());
      return;
    }
    for (;;) {
      std::deque<Op> ops;
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        ops.swap(ops_);
      }
      for (auto& op : ops) {
        if (op.cancel) {
          drop(op.id);
        } else {
          begin(op.id, std::move(op.request));
        }
      }
      int running = 0;
      curl_->multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_->multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_->easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        if (t) completed(*t, msg->data.result);
      }
      // Heads whose body is still coming go now.
      for (auto& [id, t] : live_) {
        if (!t->held_head) continue;
        HttpHead head = std::move(*t->held_head);
        t->held_head.reset();
        sink_(id, HeadEvent{std::move(head)});
      }
      // With nothing under way there is nothing to wait for but the next op or the stop, and
      // both wake the poll: no timed wake-up between rides. Otherwise the client's own timers
      // (time-outs, retries) shorten the wait as they need.
      curl_->multi_poll(multi_, nullptr, 0, live_.empty() ? kIdleWaitMs : 1000, nullptr);
    }
    for (auto& [id, t] : live_) release(*t);
    live_.clear();
  }

  // Without the library no transfer can run: each request fails with `why` as it comes, until
  // the stop.
  void fail_every_request(const Error& why) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !ops_.empty(); });
      if (stop_) return;
      std::deque<Op> ops;
      ops.swap(ops_);
      lock.unlock();
      for (auto& op : ops)
        if (!op.cancel) sink_(op.id, FailEvent{why});
      lock.lock();
    }
  }

  void begin(RequestId id, HttpRequest request) {
    auto t = std::make_unique<Transfer>();
    t->curl = curl_;
    t->id = id;
    t->request = std::move(request);
    t->deadline = Clock::now() + t->request.limits.total_timeout;
    Transfer* raw = t.get();
    live_[id] = std::move(t);
    auto url = canonical_url(raw->request.url);
    if (!url) return finish_failed(*raw, http_error("the address is not an http(s) URL"));
    raw->url = std::move(*url);
    if (!begin_hop(*raw)) finish_failed(*raw, http_error("cannot start the request"));
  }

  void drop(RequestId id) {
    auto it = live_.find(id);
    if (it == live_.end()) return;
    release(*it->second);
    live_.erase(it);
  }

  void release(Transfer& t) {
    if (t.easy) {
      curl_->multi_remove_handle(multi_, t.easy);
      curl_->easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.header_list) {
      curl_->slist_free_all(t.header_list);
      t.header_list = nullptr;
    }
  }

  bool begin_hop(Transfer& t) {
    release(t);
    t.status_text.clear();
    t.headers.clear();
    t.location.reset();
    t.redirect = false;
    t.over_cap = false;
    t.sink_error.reset();
    t.body_bytes = 0;
    t.errbuf[0] = '\0';
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
    if (remaining.count() <= 0) remaining = std::chrono::milliseconds(1);

    CURL* e = curl_->easy_init();
    if (!e) return false;
    t.easy = e;
    curl_->easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_->easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_->easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_->easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Worker::open_socket);
    curl_->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, checked
    curl_->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!t.request.ca_file.empty()) {
      curl_->easy_setopt(e, CURLOPT_CAINFO, t.request.ca_file.c_str());
      curl_->easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    curl_->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(t.request.limits.connect_timeout.count()));
    curl_->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_->easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_->easy_setopt(e, CURLOPT_HEADERFUNCTION, &Worker::on_header);
    curl_->easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_->easy_setopt(e, CURLOPT_WRITEFUNCTION, &Worker::on_body);
    curl_->easy_setopt(e, CURLOPT_WRITEDATA, &t);

    const std::string& m = t.request.method;
    if (m == "HEAD") {
      curl_->easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && !t.request.body) {
      curl_->easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (m != "POST") curl_->easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      const std::string& b = t.request.body ? *t.request.body : empty_;
      curl_->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_->easy_setopt(e, CURLOPT_COPYPOSTFIELDS, b.c_str());
    }
    t.header_list = curl_->slist_append(t.header_list, "Expect:");
    for (const auto& [k, v] : t.request.headers) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      t.header_list = curl_->slist_append(t.header_list, line.c_str());
    }
    curl_->easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    return curl_->multi_add_handle(multi_, e) == CURLM_OK;
  }

  // curl opens its sockets without close-on-exec; a process started meanwhile (a new web
  // process) would keep the connection open.
  static curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      t.headers.clear();
      t.location.reset();
      auto sp1 = line.find(' ');
      auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      t.status_text = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
      return len;
    }
    if (line.empty()) {  // end of one header block
      long code = 0;
      t.curl->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200) return len;  // interim answer; the real one follows
      if (is_redirect_status(code) && t.location) {
        t.redirect = true;
        return len;
      }
      t.head_sent = true;
      t.held_head = HttpHead{code, t.status_text, t.headers, t.url};
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "location") t.location = std::string(value);
    t.headers.emplace_back(std::move(name), std::string(value));
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t.redirect) return 0;  // the redirect's own body is not wanted: stop the hop here
    if (t.body_bytes + len > t.request.limits.body_cap) {
      t.over_cap = true;
      return 0;
    }
    t.body_bytes += len;
    if (t.request.body_sink) {
      if (auto r = t.request.body_sink->write(std::string_view(data, len)); !r) {
        t.sink_error = r.error();
        return 0;
      }
    }
    return len;
  }

  void completed(Transfer& t, CURLcode result) {
    if (t.redirect) {
      follow(t);
      return;
    }
    if (t.over_cap) {
      finish_failed(t, make_error(kBodyCapCategory, "response body exceeds the limit of " +
                                                        std::to_string(t.request.limits.body_cap) +
                                                        " bytes"));
      return;
    }
    if (t.sink_error) {
      finish_failed(t, *t.sink_error);
      return;
    }
    if (result != CURLE_OK) {
      finish_failed(t,
                    http_error(t.errbuf[0] ? std::string(t.errbuf) : curl_->easy_strerror(result)));
      return;
    }
    if (!t.head_sent) {
      finish_failed(t, http_error("the server sent no response head"));
      return;
    }
    if (t.request.body_sink) {
      if (auto r = t.request.body_sink->finish(); !r) {
        finish_failed(t, r.error());
        return;
      }
    }
    RequestId id = t.id;
    std::optional<HttpHead> head = std::move(t.held_head);
    drop(id);
    if (head) {
      head->complete = true;
      sink_(id, HeadEvent{std::move(*head)});
    }
    sink_(id, DoneEvent{});
  }

  void follow(Transfer& t) {
    long code = 0;
    curl_->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (++t.redirects > t.request.limits.max_redirects) {
      finish_failed(t, http_error("too many redirects"));
      return;
    }
    auto next = resolve_location(t.url, *t.location);
    if (t.request.check_redirect) {
      if (auto r = t.request.check_redirect(next ? *next : *t.location); !r) {
        finish_failed(t, r.error());
        return;
      }
    }
    if (!next) {
      finish_failed(t, http_error("the redirect does not lead to an http(s) address"));
      return;
    }
    RedirectedMethod m = method_after_redirect(code, std::move(t.request.method));
    t.request.method = std::move(m.method);
    if (!m.keeps_body) t.request.body.reset();
    t.request.headers = headers_after_redirect(std::move(t.request.headers), t.url, *next);
    t.url = *next;
    if (Clock::now() >= t.deadline) {
      finish_failed(t, http_error("Operation timed out"));
      return;
    }
    if (!begin_hop(t)) finish_failed(t, http_error("cannot start the request"));
  }

  void finish_failed(Transfer& t, Error error) {
    RequestId id = t.id;
    std::optional<HttpHead> head = std::move(t.held_head);
    drop(id);
    if (head) sink_(id, HeadEvent{std::move(*head)});  // a head that came still goes first
    sink_(id, FailEvent{std::move(error)});
  }

  EventSink sink_;
  // Set once by the worker when it has opened the library, under mu_; read by the other threads
  // under mu_ (wake), and by the destructor after the join.
  const CurlLibrary* curl_ = nullptr;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Op> ops_;
  bool stop_ = false;
  std::map<RequestId, std::unique_ptr<Transfer>> live_;
  const std::string empty_;
};

HttpClient::HttpClient(Poster post_to_main) : calls_(std::make_shared<Calls>()) {
  std::weak_ptr<Calls> weak = calls_;
  worker_ =
      std::make_unique<Worker>([post = std::move(post_to_main), weak](RequestId id, Event ev) {
        post([weak, id, ev = std::move(ev)]() mutable {
          if (auto calls = weak.lock()) calls->on_event(id, std::move(ev));
        });
      });
}

HttpClient::~HttpClient() {
  worker_.reset();  // joins the worker: nothing is posted after this
  calls_.reset();   // events already posted find no callbacks
}

HttpClient::RequestId HttpClient::start(HttpRequest request, HttpCallbacks callbacks) {
  const RequestId id = next_id_++;
  calls_->live[id] = std::move(callbacks);
  worker_->start(id, std::move(request));
  return id;
}

void HttpClient::cancel(RequestId id) {
  if (calls_->live.erase(id) == 0) return;
  worker_->cancel(id);
}

}  // namespace platform::ext
