#include "platform/ext/http.h"

#include <curl/curl.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ext/ext_util.h"
#include "platform/permissions.h"

namespace platform::ext {
namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kCancelled = "Request cancelled";

std::string scope_refusal(const std::string& url) {
  return "url not allowed on the configured scope: " + url;
}

std::string base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v =
        (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= std::uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The URL as it will be sent: parsed, normalised and without its fragment. The scope is checked on
// exactly this text, so the check and the transfer cannot read the address differently.
std::optional<std::string> canonical_url(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::nullopt;
  boost::urls::url u(*r);
  u.normalize();
  u.remove_fragment();
  if (u.scheme() != "http" && u.scheme() != "https") return std::nullopt;
  return std::string(u.buffer());
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  return canonical_url(out.buffer());
}

std::string origin_of(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return {};
  std::string host(r->encoded_host());
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::string(r->scheme()) + "://" + host + ":" + std::string(r->port());
}

bool token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!token_char(c)) return false;
  return true;
}

bool valid_header_value(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

struct RequestParams {
  std::string method = "GET";
  std::string url;  // canonical
  Headers headers;
  std::optional<std::string> body;
  ScopeLists scope;
};

// ---- worker -> main thread events
struct HeadEvent {
  Json head;
};
struct DoneEvent {
  std::string body_base64;
};
struct FailEvent {
  std::string text;
};
using Event = std::variant<HeadEvent, DoneEvent, FailEvent>;
using EventSink = std::function<void(std::uint32_t, Event)>;

// One transfer as the worker sees it. Worker thread only.
struct Transfer {
  std::uint32_t id = 0;
  RequestParams params;
  std::string url;  // current address (changes with redirects)
  int redirects = 0;
  Clock::time_point deadline;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // response state of the current hop
  std::string status_text;
  Headers headers;
  std::optional<std::string> location;
  bool redirect = false;
  bool head_sent = false;
  bool over_cap = false;
  std::string body;
  std::size_t cap = 0;
  const EventSink* sink = nullptr;  // the worker's, for the header callback
};

class Worker {
 public:
  Worker(HttpOptions options, EventSink sink)
      : options_(std::move(options)), sink_(std::move(sink)) {
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
  }

  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  void start(std::uint32_t id, RequestParams params) { push(Op{id, std::move(params), false}); }
  void cancel(std::uint32_t id) { push(Op{id, {}, true}); }

 private:
  struct Op {
    std::uint32_t id;
    RequestParams params;
    bool cancel;
  };

  void push(Op op) {
    {
      std::lock_guard lock(mu_);
      ops_.push_back(std::move(op));
    }
    curl_multi_wakeup(multi_);
  }

  void run() {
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
          auto t = std::make_unique<Transfer>();
          t->id = op.id;
          t->params = std::move(op.params);
          t->url = t->params.url;
          t->deadline = Clock::now() + options_.total_timeout;
          t->cap = options_.body_cap;
          t->sink = &sink_;
          Transfer* raw = t.get();
          live_[op.id] = std::move(t);
          if (!begin_hop(*raw)) finish_failed(*raw, "cannot start the request");
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        if (t) completed(*t, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [id, t] : live_) release(*t);
    live_.clear();
  }

  void drop(std::uint32_t id) {
    auto it = live_.find(id);
    if (it == live_.end()) return;
    release(*it->second);
    live_.erase(it);
  }

  void release(Transfer& t) {
    if (t.easy) {
      curl_multi_remove_handle(multi_, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.header_list) {
      curl_slist_free_all(t.header_list);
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
    t.body.clear();
    t.errbuf[0] = '\0';
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
    if (remaining.count() <= 0) remaining = std::chrono::milliseconds(1);

    CURL* e = curl_easy_init();
    if (!e) return false;
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, checked
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Worker::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Worker::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    const std::string& m = t.params.method;
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && !t.params.body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      const std::string& b = t.params.body ? *t.params.body : empty_;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, b.c_str());
    }
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    for (const auto& [k, v] : t.params.headers) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    return curl_multi_add_handle(multi_, e) == CURLM_OK;
  }

  static bool is_redirect_status(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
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
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200) return len;  // interim answer; the real one follows
      if (is_redirect_status(code) && t.location) {
        t.redirect = true;
        return len;
      }
      t.head_sent = true;
      Json headers = Json::array();
      for (const auto& [k, v] : t.headers) headers.push_back(Json::array({k, v}));
      Json head = {{"status", code},
                   {"statusText", t.status_text},
                   {"headers", std::move(headers)},
                   {"url", t.url},
                   {"rid", t.id}};
      (*t.sink)(t.id, HeadEvent{std::move(head)});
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
    if (t.body.size() + len > t.cap) {
      t.over_cap = true;
      return 0;
    }
    t.body.append(data, len);
    return len;
  }

  void completed(Transfer& t, CURLcode result) {
    if (t.redirect) {
      follow(t);
      return;
    }
    if (t.over_cap) {
      finish_failed(t, "response body exceeds the limit of " + std::to_string(t.cap) + " bytes");
      return;
    }
    if (result != CURLE_OK) {
      finish_failed(t, t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(result));
      return;
    }
    if (!t.head_sent) {
      finish_failed(t, "the server sent no response head");
      return;
    }
    std::uint32_t id = t.id;
    std::string body = base64(t.body);
    drop(id);
    sink_(id, DoneEvent{std::move(body)});
  }

  void follow(Transfer& t) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (++t.redirects > options_.max_redirects) {
      finish_failed(t, "too many redirects");
      return;
    }
    auto next = resolve_location(t.url, *t.location);
    if (!next || !url_in_scope(t.params.scope, *next)) {
      finish_failed(t, scope_refusal(next ? *next : *t.location));
      return;
    }
    // Method and body as browsers do: 303 always, and 301/302 after POST, become GET.
    if ((code == 303 && t.params.method != "HEAD") ||
        ((code == 301 || code == 302) && t.params.method == "POST")) {
      t.params.method = "GET";
      t.params.body.reset();
    }
    if (origin_of(*next) != origin_of(t.url)) {
      // Credentials meant for one origin are not handed to another.
      std::erase_if(t.params.headers, [](const auto& h) {
        std::string k = h.first;
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return k == "authorization" || k == "cookie";
      });
    }
    t.url = *next;
    if (Clock::now() >= t.deadline) {
      finish_failed(t, "Operation timed out");
      return;
    }
    if (!begin_hop(t)) finish_failed(t, "cannot start the request");
  }

  void finish_failed(Transfer& t, std::string text) {
    std::uint32_t id = t.id;
    drop(id);
    sink_(id, FailEvent{std::move(text)});
  }

 private:
  HttpOptions options_;
  EventSink sink_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::deque<Op> ops_;
  bool stop_ = false;
  std::map<std::uint32_t, std::unique_ptr<Transfer>> live_;
  const std::string empty_;
};

// ---- main thread side

struct Entry {
  enum class Phase { Created, Sending, Head, Done, Failed };
  Phase phase = Phase::Created;
  RequestParams params;
  std::function<void(Json)> send_resolve, send_reject;  // a waiting fetch_send
  std::function<void(Json)> body_resolve, body_reject;  // a waiting fetch_read_body
  std::string body_base64;
  std::string error;
};

// Requests by resource id. Main thread only; worker events reach it through post_to_main and are
// dropped once the extension is gone or the request was cancelled.
struct Requests {
  std::map<std::uint32_t, Entry> entries;

  void on_event(std::uint32_t id, Event ev) {
    auto it = entries.find(id);
    if (it == entries.end()) return;  // cancelled meanwhile
    Entry& e = it->second;
    if (auto* head = std::get_if<HeadEvent>(&ev)) {
      e.phase = Entry::Phase::Head;
      auto resolve = std::move(e.send_resolve);
      e.send_resolve = nullptr;
      e.send_reject = nullptr;
      if (resolve) resolve(std::move(head->head));
    } else if (auto* done = std::get_if<DoneEvent>(&ev)) {
      if (e.body_resolve) {
        auto resolve = std::move(e.body_resolve);
        entries.erase(it);
        resolve(Json(std::move(done->body_base64)));
      } else {
        e.phase = Entry::Phase::Done;
        e.body_base64 = std::move(done->body_base64);
      }
    } else if (auto* fail = std::get_if<FailEvent>(&ev)) {
      if (e.phase == Entry::Phase::Sending) {
        auto reject = std::move(e.send_reject);
        entries.erase(it);
        if (reject) reject(Json(std::move(fail->text)));
      } else if (e.body_reject) {
        auto reject = std::move(e.body_reject);
        entries.erase(it);
        reject(Json(std::move(fail->text)));
      } else {
        e.phase = Entry::Phase::Failed;
        e.error = std::move(fail->text);
      }
    }
  }
};

class HttpExtension final : public Extension {
 public:
  explicit HttpExtension(HttpOptions options)
      : options_(std::move(options)), requests_(std::make_shared<Requests>()) {}

  ~HttpExtension() override { worker_.reset(); }

  std::string_view name() const override { return "http"; }

  bool invoke(AppHandle& app, std::string_view command, InvokeRequest& req) override {
    if (command == "fetch") {
      fetch(command, req);
    } else if (command == "fetch_send") {
      send(app, command, req);
    } else if (command == "fetch_read_body") {
      read_body(command, req);
    } else if (command == "fetch_cancel" || command == "fetch_cancel_body") {
      cancel(command, req);
    } else {
      return false;
    }
    return true;
  }

 private:
  void fetch(std::string_view command, InvokeRequest& req) {
    RequestParams params;
    auto url = arg_string(req, "url");
    if (!url) return reject_argument(req, command, "url");
    if (auto m = arg_string(req, "method")) {
      params.method = *m;
      for (auto& c : params.method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!valid_token(params.method)) return reject_argument(req, command, "method");
    }
    if (auto h = req.args.find("headers"); h != req.args.end() && !h->is_null()) {
      if (!h->is_array()) return reject_argument(req, command, "headers");
      for (const auto& pair : *h) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return reject_argument(req, command, "headers");
        auto k = pair[0].get<std::string>();
        auto v = pair[1].get<std::string>();
        if (!valid_token(k) || !valid_header_value(v))
          return reject_argument(req, command, "headers");
        params.headers.emplace_back(std::move(k), std::move(v));
      }
    }
    if (auto b = req.args.find("body"); b != req.args.end() && !b->is_null()) {
      if (!b->is_string()) return reject_argument(req, command, "body");
      params.body = b->get<std::string>();
    }
    params.scope.allow = req.scope_allow.is_array() ? req.scope_allow : Json::array();
    params.scope.deny = req.scope_deny.is_array() ? req.scope_deny : Json::array();
    if (options_.extra_allowed_origin)
      params.scope.allow.push_back(Json{{"url", *options_.extra_allowed_origin + "/**"}});
    auto canonical = canonical_url(*url);
    if (!canonical || !url_in_scope(params.scope, *canonical))
      return reject_text(req, scope_refusal(*url));
    params.url = std::move(*canonical);
    const std::uint32_t rid = next_rid_++;
    requests_->entries[rid].params = std::move(params);
    req.resolve(rid);
  }

  Entry* entry(std::string_view command, InvokeRequest& req, std::uint32_t* rid_out) {
    auto rid = arg_rid(req);
    if (!rid) {
      reject_argument(req, command, "rid");
      return nullptr;
    }
    auto it = requests_->entries.find(*rid);
    if (it == requests_->entries.end()) {
      reject_text(req, "resource id " + std::to_string(*rid) + " is invalid");
      return nullptr;
    }
    *rid_out = *rid;
    return &it->second;
  }

  void send(AppHandle& app, std::string_view command, InvokeRequest& req) {
    std::uint32_t rid = 0;
    Entry* e = entry(command, req, &rid);
    if (!e) return;
    if (e->phase != Entry::Phase::Created) return reject_text(req, "the request was already sent");
    e->phase = Entry::Phase::Sending;
    e->send_resolve = req.resolve;
    e->send_reject = req.reject;
    worker(app).start(rid, e->params);
  }

  void read_body(std::string_view command, InvokeRequest& req) {
    std::uint32_t rid = 0;
    Entry* e = entry(command, req, &rid);
    if (!e) return;
    switch (e->phase) {
      case Entry::Phase::Head:
        if (e->body_resolve) return reject_text(req, "the body is already being read");
        e->body_resolve = req.resolve;
        e->body_reject = req.reject;
        return;
      case Entry::Phase::Done: {
        std::string body = std::move(e->body_base64);
        requests_->entries.erase(rid);
        return req.resolve(Json(std::move(body)));
      }
      case Entry::Phase::Failed: {
        std::string error = std::move(e->error);
        requests_->entries.erase(rid);
        return reject_text(req, std::move(error));
      }
      default:
        return reject_text(req, "the response has not arrived");
    }
  }

  // Both cancels: whatever is waiting rejects, the transfer stops, the id is gone. Cancelling an
  // id that is already finished or unknown is not an error.
  void cancel(std::string_view command, InvokeRequest& req) {
    auto rid = arg_rid(req);
    if (!rid) return reject_argument(req, command, "rid");
    auto it = requests_->entries.find(*rid);
    if (it != requests_->entries.end()) {
      Entry e = std::move(it->second);
      requests_->entries.erase(it);
      if (worker_ && e.phase != Entry::Phase::Created) worker_->cancel(*rid);
      if (e.send_reject) e.send_reject(Json(kCancelled));
      if (e.body_reject) e.body_reject(Json(kCancelled));
    }
    req.resolve(nullptr);
  }

  Worker& worker(AppHandle& app) {
    if (!worker_) {
      std::weak_ptr<Requests> weak = requests_;
      AppHandle* a = &app;
      worker_ = std::make_unique<Worker>(options_, [a, weak](std::uint32_t id, Event ev) {
        a->post_to_main([weak, id, ev = std::move(ev)]() mutable {
          if (auto r = weak.lock()) r->on_event(id, std::move(ev));
        });
      });
    }
    return *worker_;
  }

  HttpOptions options_;
  std::shared_ptr<Requests> requests_;
  std::unique_ptr<Worker> worker_;
  std::uint32_t next_rid_ = 1;
};

}  // namespace

std::unique_ptr<Extension> make_http_extension(HttpOptions options) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  return std::make_unique<HttpExtension>(std::move(options));
}

}  // namespace platform::ext
