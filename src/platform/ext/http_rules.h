#pragma once
// The pure rules of an HTTP request and its redirects: the address as it is sent, where a Location
// leads, which headers and which method survive a redirect, and which names and values a request
// may carry. URLs are parsed, never split by hand. No state; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::ext {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The URL as it will be sent: parsed, normalised and without its fragment; nullopt unless it is an
// absolute http or https URL. Scopes are checked on exactly this text, so the check and the
// transfer cannot read the address differently.
std::optional<std::string> canonical_url(std::string_view text);

// The canonical URL that a Location value leads to from `base` (relative references resolved
// against it); nullopt when either does not parse or the result is not http(s).
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

// The origin of an absolute URL as one text, so two origins compare equal exactly when they are
// the same origin: "scheme://host" with scheme and host lower-cased, then ":port" unless the port
// is absent, empty or the scheme's default (80 for http, 443 for https), without leading zeros;
// "https://A.example:443/x" and "https://a.example/" have the origin "https://a.example". Empty
// when `url` does not parse.
std::string origin_of(std::string_view url);

// 301, 302, 303, 307 and 308: the answers a request follows when they carry a Location.
bool is_redirect_status(long status);

// The headers a request keeps when it follows a redirect from `from` to `to`: all of them within
// one origin; across origins none of Authorization and Cookie (in any case), so credentials meant
// for one origin are not handed to another.
HttpHeaders headers_after_redirect(HttpHeaders headers, std::string_view from, std::string_view to);

// The method after a redirect with `status`, as browsers do: 303 turns anything but HEAD into a
// GET, and 301/302 turn a POST into one; a request turned into a GET loses its body.
struct RedirectedMethod {
  std::string method;
  bool keeps_body = true;
};
RedirectedMethod method_after_redirect(long status, std::string method);

// A header name or method: an HTTP token (RFC 9110), not empty.
bool valid_token(std::string_view s);
// A header value without CR, LF or NUL, so it cannot end the header early.
bool valid_header_value(std::string_view s);

// A method a page may not send (the Fetch standard's forbidden methods): CONNECT, TRACE and
// TRACK, in any case.
bool forbidden_method(std::string_view method);

// A header a page may not set (the Fetch standard's forbidden request-header): the transport's
// own headers and those a browser sets for the user, by name in any case ("Host",
// "Content-Length", "Transfer-Encoding", "Connection", "Cookie", "Origin", ...), every name
// beginning "Proxy-" or "Sec-", and the method-override headers when their value names a
// forbidden method.
bool forbidden_request_header(std::string_view name, std::string_view value);

}  // namespace platform::ext
