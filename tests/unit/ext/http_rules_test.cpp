// The pure rules of requests and redirects, as tables.
#include "platform/ext/http_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::ext::HttpHeaders;

TEST(HttpRules, CanonicalUrl) {
  struct Case {
    const char* text;
    // No value means the text is refused: another scheme than http or https, no scheme at all, a
    // raw space, or no URL.
    std::optional<std::string> canonical;
  } cases[] = {
      {"https://A.Example/x/../y#part", "https://a.example/y"},  // normalised, no fragment
      {"HTTP://a.example", "http://a.example"},
      {"https://a.example/%7Euser/%41", "https://a.example/~user/A"},
      {"ftp://a.example/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"/relative", std::nullopt},
      {"https://a.example/a b", std::nullopt},
      {"not a url", std::nullopt},
  };
  // Beyond the lower-cased scheme and host, the rows pin that escapes of plain characters are
  // undone (%7E becomes ~, %41 becomes A) and that a missing path stays missing, with no slash
  // added.
  for (const auto& c : cases)
    EXPECT_EQ(platform::ext::canonical_url(c.text), c.canonical) << c.text;
}

TEST(HttpRules, ResolveLocation) {
  // The base has a directory, a page and a query so that each kind of relative reference replaces
  // a different part: "other" replaces page, "../up" climbs out of /dir/, and "?z=2" keeps the
  // page. The base's own q=1 does not survive in any target.
  const char* base = "https://a.example/dir/page?q=1";
  struct Case {
    const char* location;
    // No value means the redirect cannot be followed, because its scheme is not http or https or
    // because it does not parse.
    std::optional<std::string> target;
  } cases[] = {
      {"/final?x=1", "https://a.example/final?x=1"},
      {"other", "https://a.example/dir/other"},
      {"../up", "https://a.example/up"},
      {"?z=2", "https://a.example/dir/page?z=2"},
      {"//b.example/p", "https://b.example/p"},  // scheme-relative: another host
      {"https://c.example/#frag", "https://c.example/"},
      {"ftp://c.example/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"http://[bad", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::ext::resolve_location(base, c.location), c.target) << c.location;
}

// A default port written out names the same origin as none; any other port another one.
TEST(HttpRules, OriginOf) {
  struct Case {
    const char* url;
    // Scheme, host and any port that is not the default, without a trailing slash. Text that is no
    // URL gives the empty string here, not an absent value.
    const char* origin;
  } cases[] = {
      {"https://api.velmor.app/desktop/releases/latest.json", "https://api.velmor.app"},
      {"https://api.velmor.app:443/desktop/releases/x", "https://api.velmor.app"},
      {"HTTPS://API.Velmor.App:0443/x", "https://api.velmor.app"},
      {"https://api.velmor.app:/x", "https://api.velmor.app"},  // an empty port is the default
      {"http://127.0.0.1:80/x", "http://127.0.0.1"},
      {"https://api.velmor.app:8443/x", "https://api.velmor.app:8443"},
      {"https://api.velmor.app:80/x", "https://api.velmor.app:80"},  // not https's default
      {"http://127.0.0.1:443/x", "http://127.0.0.1:443"},
      {"http://127.0.0.1:4000/x", "http://127.0.0.1:4000"},
      {"not a url", ""},
  };
  // Ports compare as numbers, so 0443 is https's default and vanishes. The default belongs to the
  // scheme: 80 stays on https and 443 stays on http.
  for (const auto& c : cases) EXPECT_EQ(platform::ext::origin_of(c.url), c.origin) << c.url;
}

TEST(HttpRules, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  // Two cookie entries in different case check that every one is dropped, and Authorization-Hint
  // checks that a name merely starting with a credential's name is kept.
  const HttpHeaders sent = {{"Authorization", "Bearer t"},
                            {"cookie", "s=1"},
                            {"COOKIE", "s=2"},
                            {"X-Client", "desktop"},
                            {"Authorization-Hint", "kept"}};
  const HttpHeaders without_credentials = {{"X-Client", "desktop"}, {"Authorization-Hint", "kept"}};
  struct Case {
    const char* from;
    const char* to;
    // True only when scheme, host and port all agree. A subdomain, a change from https to http, or
    // port 4001 instead of 4000 each make another origin.
    bool same_origin;
  } cases[] = {
      {"https://api.example/a", "https://api.example/b?x=1", true},
      {"https://api.example/a", "https://API.Example/b", true},  // hosts compare without case
      {"http://127.0.0.1:4000/a", "http://127.0.0.1:4000/b", true},
      {"https://api.example/a", "https://evil.example/a", false},
      {"https://api.example/a", "https://sub.api.example/a", false},
      {"https://api.example/a", "http://api.example/a", false},  // another scheme
      {"http://127.0.0.1:4000/a", "http://127.0.0.1:4001/a", false},
  };
  for (const auto& c : cases) {
    // The whole header set is compared, so losing an ordinary header fails as surely as keeping a
    // credential.
    EXPECT_EQ(platform::ext::headers_after_redirect(sent, c.from, c.to),
              c.same_origin ? sent : without_credentials)
        << c.from << " -> " << c.to;
  }
}

TEST(HttpRules, MethodAfterRedirect) {
  struct Case {
    long status;
    const char* method;
    const char* after;
    // Separate from the method, because a 303 answer to a GET stays GET and still drops the body.
    bool keeps_body;
  } cases[] = {
      {303, "POST", "GET", false}, {303, "PUT", "GET", false},      {303, "GET", "GET", false},
      {303, "HEAD", "HEAD", true}, {301, "POST", "GET", false},     {302, "POST", "GET", false},
      {301, "PUT", "PUT", true},   {302, "DELETE", "DELETE", true}, {307, "POST", "POST", true},
      {308, "POST", "POST", true},
  };
  // 303 turns everything but HEAD into GET, 301 and 302 turn only POST, and 307 and 308 change
  // nothing.
  for (const auto& c : cases) {
    auto m = platform::ext::method_after_redirect(c.status, c.method);
    EXPECT_EQ(m.method, c.after) << c.status << " " << c.method;
    EXPECT_EQ(m.keeps_body, c.keeps_body) << c.status << " " << c.method;
  }
  // Being in the 3xx range is not enough: 304, for one, is no redirect to follow.
  for (long s : {300L, 304L, 305L, 306L, 200L}) EXPECT_FALSE(platform::ext::is_redirect_status(s));
}

TEST(HttpRules, TokensAndHeaderValues) {
  // Between them these use letters, digits, the underscore and the other symbols a token may hold.
  for (const char* ok : {"GET", "X-Custom_1", "a!#$%&'*+-.^`|~"})
    EXPECT_TRUE(platform::ext::valid_token(ok)) << ok;
  // Empty text, a space, a colon, a non-ASCII letter and a line break each spoil a token.
  for (const char* bad : {"", "G T", "X:Y", "Naïve", "a\r\nb"})
    EXPECT_FALSE(platform::ext::valid_token(bad)) << bad;
  EXPECT_TRUE(platform::ext::valid_header_value("Bearer a b\tc"));
  EXPECT_TRUE(platform::ext::valid_header_value(""));
  // These are std::string and not const char* because of the last one: built with length 3 it
  // keeps its NUL, where a C string would end after "a". A line break matters most, since it would
  // begin a header of its own.
  for (std::string bad : {std::string("a\rb"), std::string("a\nB: c"), std::string("a\0b", 3)})
    EXPECT_FALSE(platform::ext::valid_header_value(bad));
}

TEST(HttpRules, ForbiddenRequestHeaders) {
  struct Case {
    const char* name;
    // Counts only for the method override headers; the other names are judged by name alone.
    const char* value;
    bool forbidden;
  } cases[] = {
      {"Host", "evil.example", true},
      {"host", "x", true},
      {"CONTENT-LENGTH", "0", true},
      {"Transfer-Encoding", "chunked", true},
      {"Connection", "close", true},
      {"Cookie", "a=b", true},
      {"Origin", "https://velmor.app", true},
      {"Referer", "x", true},
      {"TE", "trailers", true},
      {"Keep-Alive", "1", true},
      {"Upgrade", "websocket", true},
      {"Accept-Encoding", "gzip", true},
      {"Proxy-Authorization", "x", true},
      {"proxy-", "x", true},
      {"Sec-Fetch-Site", "x", true},
      {"X-HTTP-Method-Override", "TRACE", true},
      {"X-Method-Override", "get, Connect", true},
      {"X-HTTP-Method", " track\t", true},
      {"X-HTTP-Method-Override", "DELETE", false},
      {"X-HTTP-Method-Override", "TRACEX", false},
      {"Authorization", "Bearer a.b.c", false},
      {"Content-Type", "application/json", false},
      {"Accept", "application/json", false},
      {"Hosts", "x", false},
      {"X-Host", "x", false},
      {"Proxy", "x", false},  // only the "Proxy-" prefix
      {"Secret", "x", false},
  };
  // Names match whole and without case, so Hosts and X-Host pass, while the Proxy- and Sec-
  // families match by prefix, hyphen included, so Secret passes. An override value is read as a
  // comma-separated list with blanks trimmed: "get, Connect" is refused for its second entry, and
  // TRACEX passes because entries match whole.
  for (const auto& c : cases)
    EXPECT_EQ(platform::ext::forbidden_request_header(c.name, c.value), c.forbidden)
        << c.name << ": " << c.value;
}

}  // namespace
