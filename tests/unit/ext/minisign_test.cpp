// The minisign check against signatures made by the minisign tool itself: what passes, and each
// refusal with its reason.
#include "platform/ext/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "minisign_keys.h"

namespace {

namespace fs = std::filesystem;
namespace ms = platform::minisign;
using ext_test::base64_of;

// The included file supplies the initializer, so it has to hold an expression that converts to a
// string_view, such as a string literal; the semicolon comes from the line after it.
constexpr std::string_view kConfiguredKey =
#include "../../../config/updater-pubkey.inc"
    ;

// Replaces what `p` held. The stream is a temporary, destroyed at the end of the statement, so the
// bytes are flushed and the file is closed before the caller signs or reads it.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Splits at newlines and drops them. A final newline adds no empty line, so "a\nb\n" gives {"a",
// "b"}, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // With no newline left, nl is npos and the count is huge; substr cuts it at the end of the
    // text, so an unterminated last line is kept.
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

// Ends each line with a newline, the last one too, so joining the lines of a text that ends in a
// newline gives the same text back. The altered signatures below thus differ from the good one in
// just the replaced line.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string decode(const std::string& b64) {
  // Decoded bytes are fewer than the base64 characters, so the input's length is room enough; the
  // resize then cuts to the count reported in n.
  std::string out(b64.size(), '\0');
  std::size_t n = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                    b64.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(n);
  return out;
}

// The order of the members matters: tmp is built first because both key pairs and the file live in
// it, and it is destroyed last. The two pairs have different names so that their files do not
// overwrite each other.
class Minisign : public ::testing::Test {
 protected:
  ext_test::TempDir tmp;
  ext_test::MinisignKeys keys{tmp.path(), "release"};
  ext_test::MinisignKeys other{tmp.path(), "other"};
  fs::path file = tmp.path() / "velmor-0.5.0";

  // A file of 200 KiB, more than one read buffer.
  void SetUp() override {
    std::string bytes(200 * 1024, '\0');
    // 31 and 251 share no factor, so the pattern takes each value from 0 to 250 before it repeats
    // after 251 bytes. That period does not line up with a power-of-two buffer, so a block read
    // twice or skipped changes the digest.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    write_file(file, bytes);
  }

  // Goes through the base64 setting, the form the updater is configured with. A function that
  // returns a value cannot use ASSERT, so a parse failure is recorded and an empty key returned
  // instead.
  ms::PublicKey key() const {
    auto k = ms::parse_public_key_setting(keys.setting());
    EXPECT_TRUE(k.ok()) << k.error().message;
    return k.ok() ? *k : ms::PublicKey{};
  }

  // Opens the file anew for each call, so the check sees its present bytes and one call's file
  // offset cannot carry over to the next.
  platform::Result<void> check(const std::string& signature_text) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto r = ms::verify_file(key(), signature_text, fd);
    ::close(fd);
    return r;
  }
};

TEST_F(Minisign, AcceptsAPrehashedSignatureOfTheKey) {
  auto r = check(keys.sign(file));
  EXPECT_TRUE(r.ok()) << r.error().message;
  // Its key id is the one the public-key file's comment names (minisign writes the number
  // without leading zeros).
  std::string pub = keys.public_file();
  std::string id = ms::key_id_hex(key().key_id);
  // Turns "00AB" into "AB". For an id of zeros alone the search gives npos, and the min with size
  // - 1 keeps one digit.
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_NE(pub.find("public key " + id + "\n"), std::string::npos) << pub;
}

TEST_F(Minisign, ReadsTheConfiguredKey) {
  auto k = ms::parse_public_key_setting(kConfiguredKey);
  ASSERT_TRUE(k.ok()) << k.error().message;
  // Pins the configured key: putting another one in the .inc file fails here until the id is
  // changed with it.
  EXPECT_EQ(ms::key_id_hex(k->key_id), "2F51B97FA1EF0454");
}

TEST_F(Minisign, RefusesEveryOtherSignature) {
  const std::string good = keys.sign(file);
  const auto lines = lines_of(good);
  ASSERT_EQ(lines.size(), 4u);
  auto with_line = [&](std::size_t i, const std::string& text) {
    auto l = lines;
    l[i] = text;
    return join(l);
  };
  // The signature line of another key, carrying our key's id.
  std::string foreign = decode(lines_of(other.sign(file))[1]);
  std::string ours = decode(lines[1]);
  // The decoded line is 2 bytes of algorithm, 8 of key id, then the signature. Taking bytes 2 to 9
  // from our line gets the forgery past the key id comparison, so the signature itself has to be
  // what fails.
  std::string forged = foreign.substr(0, 2) + ours.substr(2, 8) + foreign.substr(10);
  std::string unknown_alg = "EX" + ours.substr(2);

  struct Case {
    const char* what;
    std::string signature;
    const char* reason;
  };
  // The cuts keep whole groups of four characters, so they are still base64 and fail by length: 60
  // characters decode to 45 bytes where the signature line has 2 + 8 + 64 = 74.
  const Case cases[] = {
      {"another key's signature", other.sign(file), "was made with key"},
      {"another key's signature under our key id", with_line(1, base64_of(forged)),
       "does not match the file"},
      {"a legacy signature", keys.sign(file, /*legacy=*/true),
       "legacy (not prehashed) signatures are not accepted"},
      {"an altered trusted comment", with_line(2, lines[2] + " "), "trusted comment's signature"},
      {"an unknown algorithm", with_line(1, base64_of(unknown_alg)), "algorithm is unknown"},
      {"a cut signature line", with_line(1, lines[1].substr(0, 60)), "signature line is not valid"},
      {"a cut global signature", with_line(3, lines[3].substr(4)), "global signature line"},
      {"no trusted comment line", with_line(2, "comment: x"), "not a minisign signature"},
      {"three lines", join({lines[0], lines[1], lines[2]}), "not a minisign signature"},
      {"text after the signature", good + "more\n", "not a minisign signature"},
      {"no signature at all", "", "not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = check(c.signature);
    // An ASSERT, because the lines below read the error, which an accepted signature does not
    // have.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().category, "signature") << c.what;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos)
        << c.what << ": " << r.error().message;
  }
}

TEST_F(Minisign, RefusesAFileThatChangedAfterSigning) {
  const std::string sig = keys.sign(file);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  // Overwrites one byte in place at offset 153600 of 204800, so the size stays the same. The byte
  // there was 153600 * 31 % 251 = 130, so writing 0x7f (127) is a real change.
  f.seekp(150 * 1024);
  f.put('\x7f');
  // Flushes the byte to the file before check() reads it through a descriptor of its own.
  f.close();
  auto r = check(sig);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the signature does not match the file");
  // The check reads the whole file whatever its offset: the digest is that of the bytes.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ::lseek(fd, 100, SEEK_SET);
  auto digest = ms::hash_file(fd);
  ::close(fd);
  ASSERT_TRUE(digest.ok());
  // The descriptor stood at offset 100, so equal digests show that hashing started from the first
  // byte.
  EXPECT_EQ(*digest, ms::hash_bytes(ext_test::read_file(file)));
}

TEST_F(Minisign, RefusesPublicKeysOfAnotherForm) {
  const auto pub = lines_of(keys.public_file());
  std::string raw = decode(pub[1]);
  // Apart from the first, each case is properly base64-encoded, so the refusal comes from the text
  // inside. The cut key line keeps 40 characters, 30 bytes, of the 2 + 8 + 32 = 42 a key needs.
  const std::pair<const char*, std::string> cases[] = {
      {"not base64", "not*base64"},
      {"no comment line", base64_of(pub[1] + "\n")},
      {"a cut key line", base64_of(pub[0] + "\n" + pub[1].substr(0, 40) + "\n")},
      {"another algorithm", base64_of(pub[0] + "\n" + base64_of("EX" + raw.substr(2)) + "\n")},
      {"a third line", base64_of(join({pub[0], pub[1], "x"}))},
  };
  for (const auto& [what, setting] : cases) {
    auto k = ms::parse_public_key_setting(setting);
    EXPECT_FALSE(k.ok()) << what;
  }
  // The same file text, unaltered, is accepted, so the refusals above are due to the changes made
  // to it.
  EXPECT_TRUE(ms::parse_public_key_file(keys.public_file()).ok());
}

}  // namespace
