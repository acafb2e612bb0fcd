// The table generated from the page build, as the program carries it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "platform/assets.h"

namespace {

// Tests the real embedded table through an AssetProvider: its contents, exact lookup as against
// the page fallback of serve_request, the script hash, and the links between document, style sheet
// and table. Each test gets its own table and provider. The tests find the script and the sheet by
// extension with only(), which relies on there being one file of that kind.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string kind_of(std::string_view path) {
  std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(path.substr(dot));
}

class EmbeddedTable : public ::testing::Test {
 protected:
  // Declared before provider_, which is constructed from it; members are initialised in this
  // order.
  platform::EmbeddedAssetTable table_ = platform::embedded_asset_table();
  platform::AssetProvider provider_{table_};

  // Uses EXPECT because ASSERT cannot return from a function that has a result. A duplicate is
  // reported and the last match returned; with no match the result is an empty string.
  std::string only(std::string_view extension) const {
    std::string found;
    for (const auto& [path, stored] : provider_.list()) {
      if (kind_of(path) == extension) {
        EXPECT_TRUE(found.empty()) << "second " << extension << ": " << path;
        found = path;
      }
    }
    EXPECT_FALSE(found.empty()) << "no " << extension;
    return found;
  }
};

TEST_F(EmbeddedTable, HoldsTheDocumentScriptSheetLogoAndSevenFonts) {
  std::map<std::string, int> kinds;
  for (const auto& [path, stored] : provider_.list()) {
    ++kinds[kind_of(path)];
    if (path != "/index.html") {
      EXPECT_TRUE(path.starts_with("/assets/")) << path;
      // The prefix is eight characters long, so a slash from index 8 on would mean a subfolder.
      EXPECT_EQ(path.find('/', 8), std::string_view::npos) << path;
    }
    // Every stream decompresses; the listed bytes are the stored (compressed) ones.
    auto bytes = provider_.get(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_FALSE(bytes->empty()) << path;
    EXPECT_GT(stored.size(), 0u) << path;
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{
                       {".html", 1}, {".js", 1}, {".css", 1}, {".svg", 1}, {".woff2", 7}}));
  EXPECT_EQ(provider_.list().size(), 11u);
  EXPECT_TRUE(table_.per_document.empty());
}

TEST_F(EmbeddedTable, LookupIsExact) {
  ASSERT_TRUE(provider_.get("/index.html"));
  for (const char* missing : {"/hud", "/settings", "index.html", "/INDEX.HTML", "/"}) {
    EXPECT_FALSE(provider_.get(missing)) << missing;
  }
  // The fallback to the document belongs to serve_request: "/" and "/hud" miss in get but are
  // served here under the document's key.
  for (const char* page : {"/hud", "/hud/", "/settings", "/settings/", "/", ""}) {
    auto served = platform::serve_request(provider_, page);
    ASSERT_TRUE(served) << page;
    EXPECT_EQ(served->key, "/index.html") << page;
    EXPECT_EQ(served->mime_type, "text/html; charset=utf-8");
  }
}

// The one global hash is the script's: "'sha256-" + base64 of its SHA-256 + "'", 53 characters.
TEST_F(EmbeddedTable, GlobalHashIsTheScriptsSha256) {
  ASSERT_GE(sodium_init(), 0);
  std::string script_path = only(".js");
  auto script = provider_.get(script_path);
  ASSERT_TRUE(script);
  unsigned char digest[crypto_hash_sha256_BYTES];
  // Hashes the decompressed script, since a browser checks the hash against the script's content,
  // not its compressed form.
  crypto_hash_sha256(digest, script->data(), script->size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);

  auto hashes = provider_.hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, platform::CspHash::Kind::Script);
  EXPECT_EQ(hashes[0].value, "'sha256-" + std::string(b64) + "'");
  // 8 characters of prefix, 44 of base64 for the 32 bytes, and the closing quote.
  EXPECT_EQ(hashes[0].value.size(), 53u);
}

// The document, the style sheet and the table must name the same paths.
TEST_F(EmbeddedTable, EveryAssetTheDocumentAndSheetNameIsAnExactHit) {
  std::string document = text_of(*provider_.get("/index.html"));
  std::string sheet = text_of(*provider_.get(only(".css")));
  std::set<std::string> named;
  // A match stops at a quote, closing bracket, white space, ? or #, so /assets/a.woff2?v=1 yields
  // /assets/a.woff2, the form of a table key.
  std::regex reference(R"re(/assets/[^"')\s?#]+)re");
  for (const std::string* text : {&document, &sheet}) {
    for (std::sregex_iterator it(text->begin(), text->end(), reference), end; it != end; ++it) {
      named.insert(it->str());
    }
  }
  EXPECT_TRUE(named.count(only(".js"))) << "the document loads the script";
  EXPECT_TRUE(named.count(only(".css"))) << "the document loads the style sheet";
  int fonts = 0;
  for (const std::string& path : named) {
    EXPECT_TRUE(provider_.get(path)) << path;
    // The set holds each path once, so a font named in several places counts once.
    fonts += path.ends_with(".woff2");
  }
  EXPECT_EQ(fonts, 7);
  auto script = platform::serve_request(provider_, only(".js"));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime_type, "text/javascript");
}

}  // namespace
