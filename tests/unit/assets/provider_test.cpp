// The asset provider and the request rules of the app's URI scheme, on a small table built here.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/assets.h"

namespace {

using platform::AssetEntry;
using platform::AssetProvider;
using platform::CspHash;
using platform::EmbeddedAssetTable;

// Compresses text in one call into the form the table stores. The buffer starts at the encoder's
// own upper bound plus 16 spare bytes, so a complete stream fits even for empty text.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
      reinterpret_cast<const std::uint8_t*>(text.data()), &n, out.data()));
  // The unused tail has to go: zeros after the end of the stream would count as trailing data, and
  // a stream with even one extra byte is expected to be refused.
  out.resize(n);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A table like the generated one, plus entries that exercise the fallbacks and broken streams.
class SmallTable {
 public:
  // With with_document false the table lacks only "/index.html", the page that requests without an
  // asset of their own fall back to.
  SmallTable(bool with_document = true) {
    // Long enough that its stream spans several decoder output steps.
    std::string script(300000, 'x');
    // Every seventh byte becomes a letter, so the text is not one repeated byte: positions 0, 7,
    // 14, 21, 28 get a, h, o, v, c. The letters repeat after 182 bytes, since 7 and 26 share no
    // factor.
    for (std::size_t i = 0; i < script.size(); i += 7) script[i] = static_cast<char>('a' + i % 26);
    script_ = script;
    if (with_document) add("/index.html", "<!doctype html><title>doc</title>");
    add("/assets/app-1.js", script_);
    add("/assets/style-2.css", "body{}");
    add("/assets/logo-3.svg", "<svg/>");
    add("/assets/face-4.woff2", "wOF2");
    add("/assets/data.bin", "raw");
    add("/guide.html", "guide");
    add("/docs/index.html", "docs");
    add("/caf\xC3\xA9.txt", "utf-8 name");
    add("/empty.txt", "");
    // The four broken streams fail in different ways: one loses its last three bytes, one is
    // complete but followed by a byte, one is not a stream at all, and one has no bytes. The last
    // differs from "/empty.txt", whose stored bytes are a valid stream that decodes to nothing.
    auto good = brotli("this stream is fine");
    add_raw("/truncated.html", {good.begin(), good.end() - 3});
    auto trailing = good;
    trailing.push_back(0x00);
    add_raw("/trailing.html", trailing);
    add_raw("/garbage.html", {0xff, 0xfe, 0xfd, 0xfc, 0x01, 0x02});
    add_raw("/nothing.html", {});
  }

  // The entries in the table point into this object's strings and streams, so a SmallTable must
  // outlive each provider built from its table.
  EmbeddedAssetTable table() const { return EmbeddedAssetTable{entries_, hashes_, per_document_}; }
  const std::string& script() const { return script_; }

  const std::vector<CspHash> hashes_ = {{CspHash::Kind::Script, "'sha256-global'"}};
  // Must stay declared before per_document_: members are initialised in declaration order, and
  // per_document_ takes a span over this vector.
  const std::vector<CspHash> doc_hashes_ = {{CspHash::Kind::Script, "'sha256-inline'"}};
  const std::vector<std::pair<std::string_view, std::span<const CspHash>>> per_document_ = {
      {"/guide.html", doc_hashes_}};

 private:
  void add(std::string path, std::string_view content) {
    add_raw(std::move(path), brotli(content));
  }
  // Moves path and stream into the deques first and builds the entry from back(). An entry made
  // from the parameters would view objects that die when the call returns.
  void add_raw(std::string path, std::vector<std::uint8_t> stored) {
    paths_.push_back(std::move(path));
    streams_.push_back(std::move(stored));
    entries_.push_back(AssetEntry{paths_.back(), streams_.back()});
  }
  std::deque<std::string> paths_;  // deques: entries view them, so they must not move
  std::deque<std::vector<std::uint8_t>> streams_;
  std::vector<AssetEntry> entries_;
  std::string script_;
};

// get() does a plain key lookup. Trimming slashes, percent-decoding and falling back to the
// document belong to serve_request, which does answer several of the spellings listed as missing
// here, such as "/hud", "" and "/caf%C3%A9.txt".
TEST(AssetProvider, GetIsExactAndCaseSensitive) {
  SmallTable t;
  AssetProvider p(t.table());
  ASSERT_TRUE(p.get("/index.html"));
  EXPECT_EQ(text_of(*p.get("/index.html")), "<!doctype html><title>doc</title>");
  EXPECT_EQ(text_of(*p.get("/assets/app-1.js")), t.script());
  // An empty asset is a hit with no bytes, so callers must test whether there is a result, not
  // whether it has a size.
  ASSERT_TRUE(p.get("/empty.txt"));
  EXPECT_TRUE(p.get("/empty.txt")->empty());
  for (const char* missing :
       {"/INDEX.HTML", "/Index.html", "index.html", "/index.html/", "//index.html", "/index.htm",
        "/hud", "/settings", "/", "", "/assets/APP-1.js", "/caf%C3%A9.txt"}) {
    EXPECT_FALSE(p.get(missing)) << missing;
  }
}

// A stream that fails to decode gives no result at all, not the part decoded so far. serve_request
// depends on this to answer "/garbage.html" with the document.
TEST(AssetProvider, CorruptStreamsCountAsMissing) {
  SmallTable t;
  AssetProvider p(t.table());
  for (const char* path : {"/truncated.html", "/trailing.html", "/garbage.html", "/nothing.html"}) {
    EXPECT_FALSE(p.get(path)) << path;
  }
}

TEST(AssetProvider, ListKeepsTheTableOrderAndStoredBytes) {
  SmallTable t;
  AssetProvider p(t.table());
  auto listed = p.list();
  // A second table() call still yields entries over the same stored streams, which is why the data
  // pointers can be compared below.
  auto entries = t.table().entries;
  ASSERT_EQ(listed.size(), entries.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].first, entries[i].path);
    EXPECT_EQ(listed[i].second.data(), entries[i].stored.data());  // compressed, not copied
    EXPECT_EQ(listed[i].second.size(), entries[i].stored.size());
  }
}

TEST(AssetProvider, HashesAreTheGlobalOnesThenTheDocumentsOwn) {
  SmallTable t;
  AssetProvider p(t.table());
  // This path has no entry in per_document_, so the global hash stands alone; "/guide.html" has
  // one and gets its own hash appended.
  auto doc = p.hashes_for("/index.html");
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0].value, "'sha256-global'");
  auto guide = p.hashes_for("/guide.html");
  ASSERT_EQ(guide.size(), 2u);
  EXPECT_EQ(guide[0].value, "'sha256-global'");
  EXPECT_EQ(guide[1].value, "'sha256-inline'");
}

// Each row gives a request, the key of the asset that must answer it and the type. The type
// follows the key found, not the request: "/guide" has no extension but is served as HTML from
// "/guide.html". For "/guide%2F" there is no trailing slash to trim before decoding, so the key
// becomes "/guide/", neither fallback name exists, and the document answers.
TEST(ServeRequest, PathsMapToAssetsAndTypes) {
  SmallTable t;
  AssetProvider p(t.table());
  struct Case {
    const char* request;
    const char* key;
    const char* mime;
  } cases[] = {
      // Window pages have no asset of their own: they get the document.
      {"/hud", "/index.html", "text/html; charset=utf-8"},
      {"/hud/", "/index.html", "text/html; charset=utf-8"},
      {"/settings", "/index.html", "text/html; charset=utf-8"},
      {"/settings/", "/index.html", "text/html; charset=utf-8"},
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"index.html", "/index.html", "text/html; charset=utf-8"},
      // Exact hits and their types.
      {"/assets/app-1.js", "/assets/app-1.js", "text/javascript"},
      {"/assets/style-2.css", "/assets/style-2.css", "text/css"},
      {"/assets/logo-3.svg", "/assets/logo-3.svg", "image/svg+xml"},
      {"/assets/face-4.woff2", "/assets/face-4.woff2", "font/woff2"},
      {"/assets/data.bin", "/assets/data.bin", "application/octet-stream"},
      {"/assets/app-1.js/", "/assets/app-1.js", "text/javascript"},  // one trailing "/" goes
      // The fallback chain: key + ".html", key + "/index.html".
      {"/guide", "/guide.html", "text/html; charset=utf-8"},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
      {"/docs/", "/docs/index.html", "text/html; charset=utf-8"},
      // Percent-decoding happens before the lookup, after the trailing "/" is removed.
      {"/assets/app%2D1.js", "/assets/app-1.js", "text/javascript"},
      {"/%61ssets/app-1.js", "/assets/app-1.js", "text/javascript"},
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "application/octet-stream"},
      {"/caf%E9.txt", "/index.html", "text/html; charset=utf-8"},  // U+FFFD, no such asset
      {"/guide%2F", "/index.html", "text/html; charset=utf-8"},    // "/guide/" is not "/guide"
      // Only one leading "/" is removed and only one trailing "/".
      {"//", "/index.html", "text/html; charset=utf-8"},
      {"/hud//", "/index.html", "text/html; charset=utf-8"},
      // Case matters; a miss falls back to the document, as does a corrupt stream.
      {"/ASSETS/app-1.js", "/index.html", "text/html; charset=utf-8"},
      {"/garbage.html", "/index.html", "text/html; charset=utf-8"},
      {"/garbage", "/index.html", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    auto served = platform::serve_request(p, c.request);
    // Fatal, because the next lines dereference the result.
    ASSERT_TRUE(served) << '"' << c.request << '"';
    EXPECT_EQ(served->key, c.key) << '"' << c.request << '"';
    EXPECT_EQ(served->mime_type, c.mime) << '"' << c.request << '"';
    // Dereferencing get() without a check is fine only while each key in the rows names an intact
    // stream of the table; a new row must keep to that.
    EXPECT_EQ(served->bytes, *p.get(c.key)) << '"' << c.request << '"';
  }
}

TEST(ServeRequest, NothingWithoutTheDocument) {
  SmallTable t(/*with_document=*/false);
  AssetProvider p(t.table());
  EXPECT_FALSE(platform::serve_request(p, "/hud"));
  EXPECT_FALSE(platform::serve_request(p, "/"));
  // An asset found through the ".html" step does not need the document, so only requests that
  // would fall back to it come up empty.
  ASSERT_TRUE(platform::serve_request(p, "/guide"));
}

// Escapes become bytes first, then the whole result is checked as UTF-8, so raw and escaped bytes
// are treated alike. A "%" without two hex digits stays and scanning goes on at the next
// character: "%%41" gives "%A". A cut-off but so far valid sequence costs one U+FFFD, as with E2
// 82, while bytes that cannot belong together cost one each: ED A0 80 gives three.
TEST(PercentDecode, InvalidSequencesStayAndBadUtf8IsReplaced) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    // std::string rather than const char*, because the "%00" row expects a single NUL byte, which
    // a C string would lose.
    std::string in, out;
  } cases[] = {
      {"/a%2Fb", "/a/b"},
      {"%41%42%43", "ABC"},
      {"%4a%4A", "JJ"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"%C3%A9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},              // already decoded UTF-8 passes
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},  // four bytes
      {"%FF", r},
      {"%C3", r},
      {"%C3x", r + "x"},
      {"%E2%82", r},  // truncated three-byte sequence: one replacement
      {"%E2%82x", r + "x"},
      {"%C0%AF", r + r},                // overlong
      {"%ED%A0%80", r + r + r},         // surrogate
      {"%F4%90%80%80", r + r + r + r},  // above U+10FFFF
      {"%80a", r + "a"},                // stray continuation byte
      {"%00", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::percent_decode_path(c.in), c.out) << c.in;
}

}  // namespace
