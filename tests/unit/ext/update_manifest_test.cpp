// The release manifest: what offers a build for our platform, what offers nothing, what is refused.
#include "platform/ext/update_manifest.h"

#include <gtest/gtest.h>

namespace {

using platform::parse_update_manifest;
// Covers the three outcomes of parsing a release manifest for one platform key: a filled offer, a
// success that holds nothing, and an error of category "manifest". The result wraps an optional,
// so the tests ask ok() first, then has_value(), and only then dereference twice. Each call passes
// this same key.
constexpr const char* kPlatform = "linux-x86_64";

TEST(UpdateManifest, ReadsOurPlatformsEntry) {
  auto m = parse_update_manifest(R"({
    "version": "0.5.0-rc.1", "notes": "Faster HUD", "pub_date": "2025-03-01T10:00:00Z",
    "platforms": {
      "linux-x86_64": {"url": "https://api.example/velmor-0.5.0", "signature": "untrusted..."},
      "linux-aarch64": {"url": "https://api.example/arm", "signature": "x"}
    }})",
                                 kPlatform);
  ASSERT_TRUE(m.ok()) << m.error().message;
  ASSERT_TRUE(m->has_value());
  const auto& u = **m;
  EXPECT_EQ(u.version_text, "0.5.0-rc.1");
  EXPECT_EQ(u.version.minor, 5u);
  // Pre-release identifiers are split at the dots and stay text: "rc.1" gives "rc" and "1", not
  // the number 1.
  EXPECT_EQ(u.version.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(u.notes, "Faster HUD");
  EXPECT_EQ(u.pub_date, "2025-03-01T10:00:00Z");
  EXPECT_EQ(u.url, "https://api.example/velmor-0.5.0");
  EXPECT_EQ(u.signature, "untrusted...");
}

TEST(UpdateManifest, OffersNothingWithoutOurPlatform) {
  for (
      const char* body : {
          R"({"version": "0.5.0"})",
          R"({"version": "0.5.0", "platforms": null})",
          R"({"version": "0.5.0", "platforms": {}})",
          R"({"version": "0.5.0", "platforms": {"linux-x86_64": null}})",
          R"({"version": "0.5.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})",
      }) {
    auto m = parse_update_manifest(body, kPlatform);
    // The streamed error() is evaluated only when the assertion fails, so a good result is not
    // asked for its error.
    ASSERT_TRUE(m.ok()) << body << ": " << m.error().message;
    EXPECT_FALSE(m->has_value()) << body;
  }
}

TEST(UpdateManifest, RefusesMalformedManifests) {
  // Several bodies have no platforms at all, which alone would count as "nothing offered". Their
  // refusal shows that version, notes and pub_date are checked even when there is no entry to
  // offer.
  const std::pair<const char*, const char*> cases[] = {
      {"<html>502 Bad Gateway</html>", "is not JSON"},
      {R"({"version": "0.5.0")", "is not JSON"},
      {R"(["0.5.0"])", "not a JSON object"},
      {R"({"platforms": {}})", "has no version"},
      {R"({"version": 5})", "has no version"},
      {R"({"version": "v0.5.0"})", "not a semantic version"},
      {R"({"version": "0.5.0", "notes": ["a"]})", "notes are not text"},
      {R"({"version": "0.5.0", "pub_date": 1})", "pub_date is not text"},
      {R"({"version": "0.5.0", "platforms": []})", "platforms are not an object"},
      {R"({"version": "0.5.0", "platforms": {"linux-x86_64": "https://x"}})", "needs a url"},
      {R"({"version": "0.5.0", "platforms": {"linux-x86_64": {"url": "https://x"}}})",
       "needs a url and a signature"},
      {R"({"version": "0.5.0", "platforms": {"linux-x86_64": {"url": "", "signature": "s"}}})",
       "needs a url"},
  };
  for (const auto& [body, reason] : cases) {
    auto m = parse_update_manifest(body, kPlatform);
    ASSERT_FALSE(m.ok()) << body;
    EXPECT_EQ(m.error().category, "manifest");
    // Matches a fragment, so the wording around the reason may change without breaking the case.
    EXPECT_NE(m.error().message.find(reason), std::string::npos)
        << body << ": " << m.error().message;
  }
}

}  // namespace
