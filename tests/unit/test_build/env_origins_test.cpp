// The test executable's origins from its environment: which texts are origins, and how the two
// variables replace the release values.
#include "test_build/env_origins.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using velmor::test_build::origins_from;
using velmor::test_build::parse_origin;

TEST(TestOrigin, AcceptsHttpsOriginsAndTheLocalServiceOnly) {
  // Each text maps to the origin expected back. Scheme and host come out in lower case, as the
  // second entry shows, and a port is kept as given, up to the highest, 65535.
  const std::map<std::string, std::string> accepted = {
      {"https://api.velmor.app", "https://api.velmor.app"},
      {"HTTPS://Api.Velmor.App", "https://api.velmor.app"},
      {"https://staging.velmor.app:8443", "https://staging.velmor.app:8443"},
      {"https://127.0.0.1:9443", "https://127.0.0.1:9443"},
      {"http://127.0.0.1:41234", "http://127.0.0.1:41234"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
  };
  for (const auto& [text, origin] : accepted) {
    auto r = parse_origin(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, origin) << text;
  }
  // These must fail outright and not be repaired: the text with a lone "/" is refused although
  // dropping that one character would give an accepted origin.
  for (const char* text : {
           "",
           "api.velmor.app",
           "https://",
           "https://api.velmor.app/",       // a path, even "/"
           "https://api.velmor.app/api",    // a path
           "https://api.velmor.app?x=1",    // a query
           "https://api.velmor.app#top",    // a fragment
           "https://user@api.velmor.app",   // user information
           "https://api.velmor.app:",       // an empty port
           "https://api.velmor.app:0",      // port 0
           "https://api.velmor.app:65536",  // beyond 16 bits
           "https://api.velmor.app:0443",   // not a plain number
           "https://api%2Evelmor.app",      // an encoded host
           "http://127.0.0.1",              // the local service has a port
           "http://localhost:41234",        // plain HTTP only to 127.0.0.1
           "http://api.velmor.app",         // plain HTTP elsewhere
           "http://127.0.0.2:41234",        // another loopback address
           "ws://127.0.0.1:41234",          // another scheme
           "file:///tmp",                   // no authority
       }) {
    EXPECT_FALSE(parse_origin(text)) << text;
  }
}

TEST(TestOrigin, EachVariableReplacesItsReleaseValue) {
  // Stands in for getenv, with null for a variable that is not set. The returned lambda owns the
  // map, so the pointers it hands out stay valid while the lookup itself lives, here until
  // origins_from has returned.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  };
  // Expected values are taken from the release origins themselves, so the test holds when those
  // change.
  const auto release = velmor::release_origins();

  auto none = origins_from(env({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->api, release.api);
  EXPECT_EQ(none->web, release.web);

  // The ports differ by one so that swapping the two variables would show.
  auto both = origins_from(env({{"VELMOR_API_ORIGIN", "http://127.0.0.1:4567"},
                                {"VELMOR_WEB_ORIGIN", "http://127.0.0.1:4568"}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->api, "http://127.0.0.1:4567");
  EXPECT_EQ(both->web, "http://127.0.0.1:4568");

  // A variable set to the empty string counts as not set. parse_origin refuses "", so emptiness
  // has to be handled apart from parsing or this call would fail.
  auto api_only = origins_from(
      env({{"VELMOR_API_ORIGIN", "http://127.0.0.1:4567"}, {"VELMOR_WEB_ORIGIN", ""}}));
  ASSERT_TRUE(api_only);
  EXPECT_EQ(api_only->api, "http://127.0.0.1:4567");
  EXPECT_EQ(api_only->web, release.web);

  // One bad variable fails the whole call, even with the other unset; it does not fall back to the
  // release value.
  auto bad = origins_from(env({{"VELMOR_WEB_ORIGIN", "http://evil.example:80/x"}}));
  ASSERT_FALSE(bad);
  // rfind from position 0 can match only at the start, which makes this a prefix test. The message
  // names the variable, while the next check keeps the rejected value out of it.
  EXPECT_EQ(bad.error().message.rfind("VELMOR_WEB_ORIGIN is not ", 0), 0u) << bad.error().message;
  EXPECT_EQ(bad.error().message.find("evil"), std::string::npos);
}

TEST(TestOriginDeathTest, ABadVariableEndsTheStartWithOneLine) {
  // The variable is set inside the statement, which runs in the child process, so the environment
  // of the other tests stays as it was. The host is one accepted over https; the scheme alone
  // makes the value bad.
  EXPECT_EXIT(
      {
        setenv("VELMOR_API_ORIGIN", "http://api.velmor.app", 1);
        velmor::test_build::origins_from_environment();
      },
      ::testing::ExitedWithCode(101), "^service origins: VELMOR_API_ORIGIN is not an https origin");
}

}  // namespace
