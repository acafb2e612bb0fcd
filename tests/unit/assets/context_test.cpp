// The compiled-in application context and the version rules it depends on.
#include "app/context.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "app/app_constants.h"
#include "app/service_origins.h"
#include "app/version.h"

namespace {

using platform::Json;

// Checks what build_context puts into the application context, the deep-link, updater and page
// options made beside it, and parse_semver. The fixture initialises libsodium once and builds a
// new context for each of its tests from the embedded asset table and the release origins; the
// plain tests call the functions directly. base64_decode serves the key test, which decodes twice:
// the setting into a key file, then that file's second line into key bytes. Bad base64 gives an
// empty string, which the checks there reject.
std::string base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  // With no ignore set and no end pointer, libsodium fails on a stray or left-over character, so a
  // partly valid text is refused. Four characters give at most three bytes, so a buffer of the
  // text's length is enough.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(n);
  return out;
}

class Context : public ::testing::Test {
 protected:
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  platform::AppContext ctx_ =
      velmor::build_context(platform::embedded_asset_table(), velmor::release_origins());
};

TEST_F(Context, IdentityAndPackage) {
  EXPECT_EQ(ctx_.config.product_name, "Velmor");
  EXPECT_EQ(ctx_.config.version, velmor::kAppVersion);
  EXPECT_EQ(ctx_.config.identifier, velmor::kAppIdentifier);
  EXPECT_EQ(ctx_.package.name, "Velmor");
  EXPECT_EQ(ctx_.package.version.major, velmor::kAppVersionMajor);
  EXPECT_EQ(ctx_.package.version.minor, velmor::kAppVersionMinor);
  EXPECT_EQ(ctx_.package.version.patch, velmor::kAppVersionPatch);
  EXPECT_EQ(ctx_.package.version.pre_release, velmor::kAppVersionPreRelease);
  EXPECT_EQ(ctx_.package.version.build, velmor::kAppVersionBuild);
  EXPECT_EQ(ctx_.package.authors, "Brackenfield");
  EXPECT_EQ(ctx_.package.description, "Velmor \xE2\x80\x94 Desktop Metrics HUD");
  // Counts bytes, not characters: the dash takes three in UTF-8, so 7 + 3 + 20 = 30.
  EXPECT_EQ(ctx_.package.description.size(), 30u);
}

TEST_F(Context, PagesGetAProviderAndTheGrantTable) {
  ASSERT_TRUE(ctx_.assets);
  EXPECT_TRUE(ctx_.assets->get("/index.html"));
  EXPECT_FALSE(ctx_.permissions.grants.empty());
}

TEST(ExtensionOptions, DeepLinkSchemeAndTheUpdateEndpointUnderTheApiOrigin) {
  auto deep_link = velmor::deep_link_options({"--flag", "velmor://x"});
  EXPECT_EQ(deep_link.schemes, std::vector<std::string>{"velmor"});
  EXPECT_EQ(deep_link.start_arguments, (std::vector<std::string>{"--flag", "velmor://x"}));

  EXPECT_EQ(velmor::updater_options(velmor::release_origins()).endpoint,
            std::string(velmor::kApiOrigin) + "/desktop/releases/latest.json");
  // The two origins differ in their port, so an endpoint built on the web origin instead of the
  // API one would show.
  EXPECT_EQ(velmor::updater_options({"http://127.0.0.1:4567", "http://127.0.0.1:4568"}).endpoint,
            "http://127.0.0.1:4567/desktop/releases/latest.json");
}

TEST(ExtensionOptions, PagesAreToldTheOriginsTheHostWasBuiltWith) {
  EXPECT_EQ(velmor::page_bridge_values(velmor::release_origins()),
            platform::Json::parse(R"({"origins":{"api":"https://api.velmor.app",)"
                                  R"("web":"https://velmor.app"}})"));
  EXPECT_EQ(velmor::page_bridge_values({"http://127.0.0.1:4567", "http://127.0.0.1:4568"}),
            platform::Json::parse(R"({"origins":{"api":"http://127.0.0.1:4567",)"
                                  R"("web":"http://127.0.0.1:4568"}})"));
}

// The key is the base64 text (152 characters) of a two-line minisign public-key file: a comment
// naming the key id, then base64 of "Ed" + the 8-byte id (little-endian) + the 32-byte key.
TEST_F(Context, UpdatePublicKeyIsAMinisignPublicKey) {
  std::string text = velmor::updater_options(velmor::release_origins()).public_key;
  EXPECT_EQ(text.size(), 152u);
  std::string file = base64_decode(text);
  const std::string comment = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file.starts_with(comment)) << file;
  std::size_t nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string id_hex = file.substr(comment.size(), nl - comment.size());
  ASSERT_EQ(id_hex.size(), 16u);
  ASSERT_TRUE(file.ends_with("\n"));
  ASSERT_EQ(file.find('\n', nl + 1), file.size() - 1) << "exactly two lines";
  // Skips the first line with its newline and drops the closing one: with nl at 55 in a 113-byte
  // file, 113 - 55 - 2 = 56 characters, the base64 of 42 bytes.
  std::string key = base64_decode(file.substr(nl + 1, file.size() - nl - 2));
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  char expected_hex[17];
  for (int i = 0; i < 8; ++i) {
    // The id lies lowest byte first in key[2] to key[9], so reading back from key[9] gives the
    // printed order. Each call writes two digits and a NUL that the next call overwrites; the last
    // NUL lands at index 16. Without the cast, a byte such as 0x80 could be sign-extended and
    // print as FF.
    std::snprintf(expected_hex + 2 * i, 3, "%02X", static_cast<unsigned char>(key[9 - i]));
  }
  EXPECT_EQ(id_hex, expected_hex);
}

TEST_F(Context, DefaultWindowIconIsAnOpaquePlumSquareWithAWhiteMountain) {
  ASSERT_TRUE(ctx_.default_window_icon);
  const platform::Image& icon = *ctx_.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
    ASSERT_EQ(icon.rgba[i], 255) << "pixel " << i / 4;
  }
  // Rows follow one another without padding: pixel (16, 20) starts at byte (20 * 32 + 16) * 4 =
  // 2624.
  auto pixel = [&](int x, int y) {
    const std::uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{0x25, 0x44, 0x71}));    // top-left corner: plum
  EXPECT_EQ(pixel(31, 31), (std::vector<int>{0x25, 0x44, 0x71}));  // bottom-right: plum
  EXPECT_EQ(pixel(16, 20), (std::vector<int>{255, 255, 255}));     // inside the mountain
}

TEST(SemVer, ParsesBySemanticVersioningRules) {
  struct Case {
    const char* text;
    bool valid;
    // Rejected rows leave these at their defaults, as nothing past validity is compared for them.
    // The 64-bit type lets the table probe the limit: 18446744073709551615 is the largest value
    // and parses, and one more must be refused rather than wrap to 0.
    std::uint64_t major = 0, minor = 0, patch = 0;
    // A numeric pre-release identifier may not start with a zero, so 1.0.0-01 fails, while build
    // metadata may, so +001 is kept as written.
    const char* pre = "";
    const char* build = "";
  } cases[] = {
      {"0.4.101", true, 0, 4, 101},
      {"1.0.0-alpha", true, 1, 0, 0, "alpha"},
      {"1.0.0-alpha.1", true, 1, 0, 0, "alpha.1"},
      {"1.0.0-0.3.7", true, 1, 0, 0, "0.3.7"},
      {"1.0.0-x-y-z.--", true, 1, 0, 0, "x-y-z.--"},
      {"1.0.0-alpha+001", true, 1, 0, 0, "alpha", "001"},
      {"1.0.0+20130313144700", true, 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", true, 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"18446744073709551615.0.0", true, 18446744073709551615ull, 0, 0},
      {"18446744073709551616.0.0", false},
      {"01.4.101", false},
      {"0.04.101", false},
      {"0.4.0101", false},
      {"0.4", false},
      {"0.4.101.1", false},
      {"v0.4.101", false},
      {" 0.4.101", false},
      {"0.4.101 ", false},
      {"0.4.-1", false},
      {"0..101", false},
      {"", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-01", false},
      {"1.0.0-alpha..1", false},
      {"1.0.0-alpha_1", false},
      {"1.0.0+a+b", false},
      {"1.0.0-\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    auto v = velmor::parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.valid) << '"' << c.text << '"';
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
  }
}

TEST(ContextThread, ReturnsTheBuiltContext) {
  auto ctx =
      velmor::context_thread_main(platform::embedded_asset_table(), velmor::release_origins());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->package.version.patch, velmor::kAppVersionPatch);
  ASSERT_TRUE(ctx->assets);
  // One listed path per table entry: the provider neither drops nor merges any.
  EXPECT_EQ(ctx->assets->list().size(), platform::embedded_asset_table().entries.size());
}

}  // namespace
