#pragma once
// The HTTP fetch extension ("http") for pages, on libcurl. A request is created by "fetch"
// (scope-checked; nothing is sent), sent by "fetch_send", which answers when the final head
// arrives, and its body is read by "fetch_read_body". When the whole body came with the head,
// the send's answer carries it as "body" and the id is gone (no read follows).
// "fetch_cancel" and "fetch_cancel_body" stop a request before or after its head.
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
  std::size_t body_cap = 16u << 20;                 // bytes of decoded body
  int max_redirects = 10;
  // An origin allowed besides the granted scope, as "http://127.0.0.1:PORT". Only tests set it.
  std::optional<std::string> extra_allowed_origin;
};

std::unique_ptr<Extension> make_http_extension(HttpOptions options = {});

}  // namespace platform::ext
