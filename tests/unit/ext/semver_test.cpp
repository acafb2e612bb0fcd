// Semantic versions: what parses, and precedence as the versioning rules order it.
#include "platform/ext/semver.h"

#include <gtest/gtest.h>

// Both version types in one translation unit: a second class of the same name fails to compile.
#include "platform/app_context.h"

namespace {

using platform::compare_precedence;
using platform::parse_semver;
using platform::SemanticVersion;

TEST(SemVerParse, ReadsEveryPart) {
  auto v = parse_semver("10.20.30-rc.1.x-y+build.007");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::make_tuple(v->major, v->minor, v->patch), std::make_tuple(10u, 20u, 30u));
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, "build.007");
  auto plain = parse_semver("0.4.101");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->pre_release.empty());
}

TEST(SemVerParse, RefusesWhatIsNotOneVersion) {
  for (const char* text : {"",           "1",           "1.2",
                           "1.2.3.4",    "v1.2.3",      " 1.2.3",
                           "1.2.3 ",     "01.2.3",      "1.02.3",
                           "1.2.03",     "1.2.3-",      "1.2.3-rc..1",
                           "1.2.3-01",   "1.2.3-rc.01", "1.2.3+",
                           "1.2.3+a..b", "1.2.3-r_c",   "1.2.3+b/1",
                           "-1.2.3",     "1.2.x",       "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semver(text).ok()) << '"' << text << '"';
  }
  EXPECT_TRUE(parse_semver("18446744073709551615.0.0").ok());
  EXPECT_TRUE(parse_semver("1.2.3-0.0a.-").ok());
}

SemanticVersion v(const char* text) {
  auto r = parse_semver(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : SemanticVersion{};
}

TEST(SemVerPrecedence, OrdersAscendingChain) {
  const char* chain[] = {"0.4.100",
                         "0.4.101-alpha",
                         "0.4.101-alpha.1",
                         "0.4.101-alpha.beta",
                         "0.4.101-beta",
                         "0.4.101-beta.2",
                         "0.4.101-beta.11",
                         "0.4.101-rc.1",
                         "0.4.101",
                         "0.4.102-0",
                         "0.4.102",
                         "0.9.0",
                         "0.10.0",
                         "1.0.0-99999999999999999999",
                         "1.0.0-a",
                         "1.0.0",
                         "2.0.0"};
  const std::size_t n = std::size(chain);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      int c = compare_precedence(v(chain[i]), v(chain[j]));
      int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(c < 0 ? -1 : c > 0 ? 1 : 0, want) << chain[i] << " vs " << chain[j];
    }
}

TEST(SemVerPrecedence, IgnoresBuildMetadata) {
  EXPECT_EQ(compare_precedence(v("0.4.101+a"), v("0.4.101+b")), 0);
  EXPECT_EQ(compare_precedence(v("0.4.101-rc.1+a"), v("0.4.101-rc.1")), 0);
}

}  // namespace
