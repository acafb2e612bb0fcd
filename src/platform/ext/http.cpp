#include "platform/ext/http.h"

#include <sodium.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/ext/ext_util.h"
#include "platform/ext/http_client.h"
#include "platform/ext/http_requests.h"
#include "platform/ext/json_members.h"
#include "platform/log_value.h"
#include "platform/permissions.h"

namespace platform::ext {

// The body as the page reads it: base64 text, made on the worker thread once it is complete,
// after the members the page holds are left out of it (json_members.h). `known` is set before
// the transfer starts; `members` is read on the main thread after the request's end.
class Base64Body final : public BodySink {
 public:
  Result<void> write(std::string_view bytes) override {
    bytes_.append(bytes);
    return {};
  }
  Result<void> finish() override {
    if (!known.empty()) {
      members = reuse_members(std::move(bytes_), known);
      bytes_ = std::move(members.body);
    }
    text.resize(sodium_base64_encoded_len(bytes_.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    bytes_.clear();
    bytes_.shrink_to_fit();
    return {};
  }

  // The body as the page's read answers it: the text alone, or with what was found of the
  // members the request named, when it named any.
  Json answer() {
    if (known.empty()) return Json(std::move(text));
    return Json{
        {"body", std::move(text)}, {"members", members.digests}, {"reused", members.reused}};
  }

  std::map<std::string, std::string> known;  // member name -> digest the page holds, or ""
  ReusedMembers members;
  std::string text;

 private:
  std::string bytes_;
};

namespace {

using Clock = HeldRequests::Clock;
using Entry = HeldRequests::Entry;

constexpr const char* kCancelled = "Request cancelled";

// The address comes from the page or from a server's Location: bounded and inert in the text.
std::string scope_refusal(std::string_view url) {
  return "url not allowed on the configured scope: " + log_value(url);
}

// Most members a request may name for reuse, and the longest name and digest it may give.
constexpr std::size_t kMaxReused = 8;
constexpr std::size_t kMaxReusedName = 256;
constexpr std::size_t kMaxDigest = 64;

class HttpExtension;
// Every extension alive, for http_entries_held(). Main thread.
std::vector<const HttpExtension*>& live_extensions() {
  static std::vector<const HttpExtension*> live;
  return live;
}

class HttpExtension final : public Extension {
 public:
  explicit HttpExtension(HttpOptions options)
      : options_(std::move(options)),
        requests_({options_.unread_limit, options_.entries_per_page},
                  [this](Entry& e) { stop_transfer(e); }) {
    live_extensions().push_back(this);
  }
  ~HttpExtension() override { std::erase(live_extensions(), this); }

  std::string_view name() const override { return "http"; }

  std::size_t held() const { return requests_.size(); }

  bool invoke(AppHandle& app, std::string_view command, InvokeRequest& req) override {
    app_ = &app;
    if (command == "fetch") {
      fetch(app, command, req);
    } else if (command == "fetch_send") {
      send(app, command, req);
    } else if (command == "fetch_read_body") {
      read_body(command, req);
    } else if (command == "fetch_cancel" || command == "fetch_cancel_body") {
      cancel(command, req);
    } else {
      return false;
    }
    requests_.schedule_sweep(app);
    return true;
  }

 private:
  // Makes a request and answers with its id; with "send": true, sends it at once and answers as
  // fetch_send does, which saves the page a round trip. A "tag" (the page's own number) names it
  // to fetch_cancel before the page knows its id; a later request of the page with the same tag
  // takes the tag over.
  void fetch(AppHandle& app, std::string_view command, InvokeRequest& req) {
    HttpRequest request;
    auto url = arg_string(req, "url");
    if (!url) return reject_argument(req, command, "url");
    bool send_now = false;
    if (auto s = req.args.find("send"); s != req.args.end() && !s->is_null()) {
      if (!s->is_boolean()) return reject_argument(req, command, "send");
      send_now = s->get<bool>();
    }
    std::optional<std::uint32_t> tag;
    if (auto t = req.args.find("tag"); t != req.args.end() && !t->is_null()) {
      tag = arg_rid(req, "tag");
      if (!tag) return reject_argument(req, command, "tag");
    }
    if (auto m = arg_string(req, "method")) {
      request.method = *m;
      for (auto& c : request.method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!valid_token(request.method)) return reject_argument(req, command, "method");
      if (forbidden_method(request.method))
        return reject_text(req, "invalid args `method` for command `" + std::string(command) +
                                    "`: CONNECT, TRACE and TRACK may not be sent by a page");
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
        // Named, so the page knows which one; the value is never echoed.
        if (forbidden_request_header(k, v))
          return reject_text(req, "invalid args `headers` for command `" + std::string(command) +
                                      "`: the header `" + log_value(k) +
                                      "` may not be set by a page");
        request.headers.emplace_back(std::move(k), std::move(v));
      }
    }
    if (auto b = req.args.find("body"); b != req.args.end() && !b->is_null()) {
      if (!b->is_string()) return reject_argument(req, command, "body");
      request.body = b->get<std::string>();
    }
    // {member: digest held, or null}: the top-level members of a JSON answer the page holds.
    std::map<std::string, std::string> known;
    if (auto r = req.args.find("reuse"); r != req.args.end() && !r->is_null()) {
      if (!r->is_object() || r->size() > kMaxReused) return reject_argument(req, command, "reuse");
      for (const auto& [name, digest] : r->items()) {
        if (name.empty() || name.size() > kMaxReusedName ||
            !(digest.is_null() ||
              (digest.is_string() && digest.get<std::string>().size() <= kMaxDigest)))
          return reject_argument(req, command, "reuse");
        known[name] = digest.is_null() ? std::string() : digest.get<std::string>();
      }
    }
    ScopeLists scope;
    scope.allow = req.scope_allow.is_array() ? req.scope_allow : Json::array();
    scope.deny = req.scope_deny.is_array() ? req.scope_deny : Json::array();
    if (options_.extra_allowed_origin)
      scope.allow.push_back(Json{{"url", *options_.extra_allowed_origin + "/**"}});
    auto canonical = canonical_url(*url);
    if (!canonical || !url_in_scope(scope, *canonical))
      return reject_text(req, scope_refusal(*url));
    request.url = std::move(*canonical);
    // Every redirect target is checked against the same scope before anything is sent to it.
    request.check_redirect = [scope = std::move(scope)](const std::string& target) -> Result<void> {
      if (url_in_scope(scope, target)) return {};
      return make_error("scope", scope_refusal(target));
    };
    request.limits = {options_.connect_timeout, options_.total_timeout, options_.body_cap,
                      options_.max_redirects};
    request.ca_file = options_.test_ca_file;
    std::uint32_t rid = 0;
    Entry* e = requests_.add(req.window_label, tag, &rid);
    if (!e)
      return reject_text(req, "too many requests of this page are open (" +
                                  std::to_string(options_.entries_per_page) +
                                  "); read or cancel one first");
    e->request = std::move(request);
    e->body = std::make_shared<Base64Body>();
    e->body->known = std::move(known);
    if (send_now) return start(app, rid, *e, req);
    req.resolve(rid);
  }

  // Stops the transfer of a request that is dropped or cancelled, if it was sent.
  void stop_transfer(Entry& e) {
    if (client_ && e.phase != Entry::Phase::Created) client_->cancel(e.sent_as);
  }

  Entry* entry(std::string_view command, InvokeRequest& req, std::uint32_t* rid_out) {
    auto rid = arg_rid(req);
    if (!rid) {
      reject_argument(req, command, "rid");
      return nullptr;
    }
    Entry* e = requests_.find(*rid);
    if (!e) {
      reject_text(req, requests_.unknown_text(*rid));
      return nullptr;
    }
    *rid_out = *rid;
    return e;
  }

  void send(AppHandle& app, std::string_view command, InvokeRequest& req) {
    std::uint32_t rid = 0;
    Entry* e = entry(command, req, &rid);
    if (!e) return;
    if (e->phase != Entry::Phase::Created) return reject_text(req, "the request was already sent");
    start(app, rid, *e, req);
  }

  // Sends a created request; `req` is answered with its head.
  void start(AppHandle& app, std::uint32_t rid, Entry& e, InvokeRequest& req) {
    e.phase = Entry::Phase::Sending;
    e.send_resolve = req.resolve;
    e.send_reject = req.reject;
    HttpRequest request = e.request;
    request.body_sink = e.body;
    // The client runs no callback after its destruction, which comes first in ours.
    e.sent_as = client(app).start(
        std::move(request),
        {.on_head = [this, rid](HttpHead head) { on_head(rid, std::move(head)); },
         .on_done = [this, rid] { on_done(rid); },
         .on_fail = [this, rid](Error error) { on_fail(rid, std::move(error)); }});
  }

  void on_head(std::uint32_t rid, HttpHead head) {
    Entry* found = requests_.find(rid);
    if (!found) return;
    Entry& e = *found;
    e.phase = Entry::Phase::Head;
    Json headers = Json::array();
    for (auto& [k, v] : head.headers) headers.push_back(Json::array({k, v}));
    Json answer{{"status", head.status},
                {"statusText", std::move(head.status_text)},
                {"headers", std::move(headers)},
                {"url", std::move(head.url)},
                {"rid", rid}};
    // The whole body came with the head (a small answer): its end follows at once, and the
    // answer carries the body too, which saves the page the read's round trip.
    if (head.complete && e.send_resolve) {
      e.head = std::move(answer);
      return;
    }
    auto resolve = std::move(e.send_resolve);
    e.send_resolve = nullptr;
    e.send_reject = nullptr;
    e.idle_since = Clock::now();
    if (resolve) resolve(std::move(answer));
    requests_.schedule_sweep(*app_);
  }

  void on_done(std::uint32_t rid) {
    Entry* found = requests_.find(rid);
    if (!found) return;
    Entry& e = *found;
    said_over_cap_.erase(cap_key(e));
    if (e.send_resolve) {  // the head that came with the body: both go as the send's answer
      auto resolve = std::move(e.send_resolve);
      Json answer = std::move(e.head);
      Json body = e.body->answer();
      if (body.is_string()) {
        answer["body"] = std::move(body);
      } else {
        for (auto& [k, v] : body.items()) answer[k] = std::move(v);
      }
      requests_.erase(rid);
      resolve(std::move(answer));
    } else if (e.body_resolve) {
      auto resolve = std::move(e.body_resolve);
      Json body = e.body->answer();
      requests_.erase(rid);
      resolve(std::move(body));
    } else {
      e.phase = Entry::Phase::Done;
    }
  }

  // A page's address, its query left out (it may carry what a diagnostic must not).
  static std::string cap_key(const Entry& e) {
    const std::string& url = e.request.url;
    return e.page + " " + url.substr(0, url.find_first_of("?#"));
  }

  // An answer over the body cap fails its request at every ask, and a page that polls it may not
  // say why: the diagnostics say it once per page and address, again only after an answer of
  // that address has fitted.
  void say_over_cap(const Entry& e) {
    if (!said_over_cap_.insert(cap_key(e)).second) return;
    const std::string& url = e.request.url;
    std::fprintf(stderr,
                 "[http] the answer to %s %s is over the limit of %zu bytes of body; each request "
                 "for it fails\n",
                 log_value(e.request.method).c_str(),
                 log_value(url.substr(0, url.find_first_of("?#"))).c_str(), options_.body_cap);
  }

  void on_fail(std::uint32_t rid, Error error) {
    Entry* found = requests_.find(rid);
    if (!found) return;
    Entry& e = *found;
    if (error.category == kBodyCapCategory) say_over_cap(e);
    std::string text = std::move(error.message);
    if (e.phase == Entry::Phase::Sending || e.send_reject) {
      auto reject = std::move(e.send_reject);
      requests_.erase(rid);
      if (reject) reject(Json(std::move(text)));
    } else if (e.body_reject) {
      auto reject = std::move(e.body_reject);
      requests_.erase(rid);
      reject(Json(std::move(text)));
    } else {
      e.phase = Entry::Phase::Failed;
      e.error = std::move(text);
    }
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
        Json body = e->body->answer();
        requests_.erase(rid);
        return req.resolve(std::move(body));
      }
      case Entry::Phase::Failed: {
        std::string error = std::move(e->error);
        requests_.erase(rid);
        return reject_text(req, std::move(error));
      }
      default:
        return reject_text(req, "the response has not arrived");
    }
  }

  // Both cancels, naming the request by its id or by the tag its page gave it: whatever is waiting
  // rejects, the transfer stops, the id is gone. Cancelling a request that is already finished or
  // unknown is not an error.
  void cancel(std::string_view command, InvokeRequest& req) {
    std::optional<std::uint32_t> rid;
    if (req.args.is_object() && req.args.contains("tag")) {
      auto tag = arg_rid(req, "tag");
      if (!tag) return reject_argument(req, command, "tag");
      rid = requests_.find_tagged(req.window_label, *tag);
    } else {
      rid = arg_rid(req);
      if (!rid) return reject_argument(req, command, "rid");
    }
    if (Entry* found = rid ? requests_.find(*rid) : nullptr) {
      Entry e = std::move(*found);
      requests_.erase(*rid);
      stop_transfer(e);
      if (e.send_reject) e.send_reject(Json(kCancelled));
      if (e.body_reject) e.body_reject(Json(kCancelled));
    }
    req.resolve(nullptr);
  }

  // Started with the first send.
  HttpClient& client(AppHandle& app) {
    if (!client_) {
      AppHandle* a = &app;
      client_ = std::make_unique<HttpClient>(
          [a](std::function<void()> fn) { a->post_to_main(std::move(fn)); });
    }
    return *client_;
  }

  HttpOptions options_;
  AppHandle* app_ = nullptr;  // the application of the calls, known from the first one
  HeldRequests requests_;
  std::set<std::string> said_over_cap_;  // cap_key()s whose failure was said
  std::unique_ptr<HttpClient> client_;   // last: destroyed first, so no callback outlives us
};

}  // namespace

std::size_t http_entries_held() {
  std::size_t n = 0;
  for (const HttpExtension* e : live_extensions()) n += e->held();
  return n;
}

std::unique_ptr<Extension> make_http_extension(HttpOptions options) {
  return std::make_unique<HttpExtension>(std::move(options));
}

}  // namespace platform::ext
