/*
 * Normalises web addresses and decides what an HTTP request may carry, at first and after a
 * redirect. A redirect target is resolved against its base and then put through the same
 * normalisation as a first address, so both come out in one form. Comparing two origins settles
 * whether credential headers survive, while the status and method together settle whether the body
 * does. Names are lower-cased before they are matched against forbidden ones. Each function works
 * from its arguments alone, so no order of calls is needed.
 */
#include "platform/ext/http_rules.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

namespace platform::ext {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for a negative value other than
  // EOF, which a plain char above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> canonical_url(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::nullopt;
  boost::urls::url u(*r);
  u.normalize();
  u.remove_fragment();
  if (u.scheme() != "http" && u.scheme() != "https") return std::nullopt;
  return std::string(u.buffer());
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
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
  const std::string scheme = lower(r->scheme());
  std::string_view port = r->port();
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // The loop above keeps the last digit, so "0080" is compared as "80" and "000" stays "0" instead
  // of passing for an absent port.
  const bool default_port =
      port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  std::string origin = scheme + "://" + lower(r->encoded_host());
  if (!default_port) origin += ":" + std::string(port);
  return origin;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpHeaders headers_after_redirect(HttpHeaders headers, std::string_view from,
                                   std::string_view to) {
  if (origin_of(from) == origin_of(to)) return headers;
  std::erase_if(headers, [](const auto& h) {
    const std::string k = lower(h.first);
    return k == "authorization" || k == "cookie";
  });
  return headers;
}

RedirectedMethod method_after_redirect(long status, std::string method) {
  // A PUT answered with 303 becomes a GET without body, but with 302 it stays a PUT and keeps its
  // body; 307 and 308 change nothing.
  if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST"))
    return {"GET", false};
  return {std::move(method), true};
}

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!token_char(c)) return false;
  return true;
}

bool valid_header_value(std::string_view s) {
  // An empty value passes, unlike an empty token.
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool forbidden_method(std::string_view method) {
  const std::string m = lower(method);
  return m == "connect" || m == "trace" || m == "track";
}

bool forbidden_request_header(std::string_view name, std::string_view value) {
  // Entries must be in lower case, since they are compared with the lower-cased name.
  static constexpr std::string_view kForbidden[] = {"accept-charset",
                                                    "accept-encoding",
                                                    "access-control-request-headers",
                                                    "access-control-request-method",
                                                    "connection",
                                                    "content-length",
                                                    "cookie",
                                                    "cookie2",
                                                    "date",
                                                    "dnt",
                                                    "expect",
                                                    "host",
                                                    "keep-alive",
                                                    "origin",
                                                    "referer",
                                                    "set-cookie",
                                                    "te",
                                                    "trailer",
                                                    "transfer-encoding",
                                                    "upgrade",
                                                    "via"};
  const std::string n = lower(name);
  for (std::string_view f : kForbidden)
    if (n == f) return true;
  if (n.starts_with("proxy-") || n.starts_with("sec-")) return true;
  if (n == "x-http-method" || n == "x-http-method-override" || n == "x-method-override") {
    // A comma-separated list of methods, each trimmed of spaces and tabs.
    std::string_view rest = value;
    // For "GET, trace" the first pass checks "GET" and the second "trace", which forbids the
    // header. An empty item matches no method.
    for (;;) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (forbidden_method(item)) return true;
      // Must come before the step past the comma: npos + 1 wraps to 0, so nothing would be removed
      // and the loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace platform::ext
