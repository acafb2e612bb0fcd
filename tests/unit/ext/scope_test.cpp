// The URL scope of page fetches and the open rule of the shell extension.
#include <gtest/gtest.h>

#include "platform/ext/shell.h"
#include "platform/permissions.h"

namespace {

TEST(UrlScope, ApiOriginPattern) {
  const char* pattern = "https://api.velmor.app/**";
  struct Case {
    const char* url;
    bool in;
  } cases[] = {
      {"https://api.velmor.app/api/v1/me", true},
      {"https://api.velmor.app/api/v1/auth/google?platform=desktop", true},
      {"https://api.velmor.app", true},
      {"https://api.velmor.app/", true},
      {"https://API.Velmor.APP/api/v1/me", true},
      {"https://api.velmor.app:443/api/v1/me", true},
      {"https://api.velmor.app/api/v1/me#part", true},
      {"http://api.velmor.app/api/v1/me", false},        // http for an https origin
      {"https://api.velmor.app:8443/api/v1/me", false},  // another port
      {"https://other.example/api/v1/me", false},
      {"https://api.velmor.app.evil.example/x", false},  // only starts with the origin's host
      {"https://api.velmor.appx/x", false},
      {"https://api.velmor.app@evil.example/", false},  // userinfo trick: the host is evil
      {"https://user@api.velmor.app/api/v1/me", false},
      {"https://evil.example/https://api.velmor.app/", false},
      {"https://evil.example/?u=https://api.velmor.app/", false},
      {"https:api.velmor.app/x", false},
      {"//api.velmor.app/x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::url_matches_pattern(pattern, c.url), c.in) << c.url;
}

TEST(UrlScope, PathQueryAndPortRules) {
  struct Case {
    const char* pattern;
    const char* url;
    bool in;
  } cases[] = {
      {"https://a.example/api/*", "https://a.example/api/me", true},
      {"https://a.example/api/*", "https://a.example/api/v1/me", false},  // "*" stops at "/"
      {"https://a.example/api/**", "https://a.example/api/v1/me", true},
      {"https://a.example/api/**", "https://a.example/apix", false},
      {"https://a.example/api/**", "https://a.example/api/../admin", false},  // dot segments go
      {"https://a.example", "https://a.example/any/path?q=1", true},
      {"https://a.example/x?k=1", "https://a.example/x?k=2", false},
      {"https://a.example/x?k=*", "https://a.example/x?k=2", true},
      {"http://127.0.0.1:4567/**", "http://127.0.0.1:4567/a", true},
      {"http://127.0.0.1:4567/**", "http://127.0.0.1:4568/a", false},
      {"http://127.0.0.1:4567/**", "http://localhost:4567/a", false},
      // Host globs: the shell's "https://**" is every https host on the default port.
      {"https://**", "https://any.example/x/y?q=1#f", true},
      {"https://**", "HTTPS://Any.Example/", true},
      {"https://**", "http://any.example/", false},
      {"https://**", "https://any.example:8443/", false},
      {"https://**", "https://user@any.example/", false},
      {"https://*.example.com/**", "https://a.b.example.com/x", true},
      {"https://*.example.com/**", "https://example.com/x", false},
      {"https://*.example.com/**", "https://example.com.evil/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::url_matches_pattern(c.pattern, c.url), c.in) << c.pattern << " " << c.url;
}

TEST(UrlScope, DenyWinsAndEmptyAllowRefuses) {
  platform::ScopeLists s;
  // Both lists are still empty: a scope that allows nothing refuses every URL and does not count
  // as unrestricted.
  EXPECT_FALSE(platform::url_in_scope(s, "https://a.example/x"));
  s.allow = platform::Json::array({{{"url", "https://a.example/**"}}});
  s.deny = platform::Json::array({{{"url", "https://a.example/secret/**"}}});
  EXPECT_TRUE(platform::url_in_scope(s, "https://a.example/x"));
  // Matches the allow pattern as well as the deny pattern, so the answer depends on the deny list
  // taking precedence.
  EXPECT_FALSE(platform::url_in_scope(s, "https://a.example/secret/key"));
  s.allow.push_back(42);  // entries that are not {"url": text} allow nothing
  // The valid entry is for another host, so the number 42 is the one left to decide. It must
  // neither match nor make the check fail with an error.
  EXPECT_FALSE(platform::url_in_scope(s, "https://b.example/"));
}

TEST(OpenRule, Table) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://velmor.app/login?desktop=40123", true},
      {"https://any.host.example/", true},
      {"http://ab", true},
      {"mailto:rider@example.com", true},
      {"tel:12", true},
      {"https://", false},
      {"https://a", false},  // one word character, nothing after it
      {"https:///x", false},
      {"https://-x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},
      {"ftp://example.com", false},
      {"velmor://auth/callback", false},
      {"https://example.com/\nX", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ext::open_rule_allows(c.url), c.ok) << c.url;
}

}  // namespace
