#pragma once
// The HTTP fetch extension ("http") for pages, on libcurl. A request is created by "fetch"
// (scope-checked; nothing is sent), sent by "fetch_send", which answers when the final head
// arrives, and its body is read by "fetch_read_body". When the whole body came with the head,
// the send's answer carries it as "body" and the id is gone (no read follows).
// "fetch_cancel" and "fetch_cancel_body" stop a request before or after its head.
//
// An answer that no page asks for does not stay: a request on which no page call has waited for
// `unread_limit` (its head answered and its body never read, or never sent at all) is dropped
// with its transfer, and a page holds at most `entries_per_page` requests, so its oldest idle one
// goes when it makes one more (when none of them is idle, the new one is refused). A later call
// on a dropped id is refused with a text that says why it was dropped.
//
// A page that polls an address whose JSON answer repeats a large member names it in "reuse"
// with the digest of the value it holds (json_members.h): a value with that digest is left out
// of the body, and the body's answer (a send's that carries it, or a read's) is then an object
// {"body", "members": {name: digest}, "reused": [names]} instead of the body's text alone.
// An answer over the body cap fails, and says so once on standard error (per page and address,
// until an answer of it fits).
//
// Every URL, the first and each redirect target, is parsed and checked against the request's
// scope before anything is sent to it; TLS certificates and host names are always verified.
//
// Threads: commands run on the main thread; transfers run on the worker thread of an HttpClient
// (http_client.h), whose results come back through AppHandle::post_to_main, so every answer is on
// the main thread. The client starts with the first send and is joined when the extension is
// destroyed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/app_handle.h"

namespace platform::ext {

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};  // the whole request, redirects included
  // Bytes of decoded body: a route plan of a recorded track (a point a metre or two apart) over
  // a long day's ride is tens of MiB.
  std::size_t body_cap = 64u << 20;
  int max_redirects = 10;
  // How long a request may sit with no page call waiting on it (the whole-request time-out: a
  // page reads an answer as soon as its head has come), and how many requests one page may hold.
  std::chrono::milliseconds unread_limit{30'000};
  std::size_t entries_per_page = 16;
  // An origin allowed besides the granted scope, as "http://127.0.0.1:PORT". Only tests set it.
  std::optional<std::string> extra_allowed_origin;
  // The certificate authorities (a PEM file) that https servers are verified against in place of
  // the system's (HttpRequest::ca_file). Only tests set it.
  std::string test_ca_file;
};

std::unique_ptr<Extension> make_http_extension(HttpOptions options = {});

// How many requests the http extensions of this process hold, for the test build's probes.
// Main thread.
std::size_t http_entries_held();

}  // namespace platform::ext
