// Encrypted store files: the page commands stay the same while the file holds only an envelope;
// the first load waits for the key; clear text from before is read and sealed by the next save;
// a file that does not open is kept aside; no token byte reaches the data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "ext_harness.h"
#include "platform/ext/store.h"
#include "platform/ext/store_crypto.h"

namespace {

using ext_test::call;
using ext_test::invoke;
using ext_test::read_file;
using platform::Json;
namespace fs = std::filesystem;

constexpr const char* kAccess = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjE5OTk5OTk5OTl9.c2lnbmF0dXJl";
constexpr const char* kRefresh = "refresh-token-5f1c9b7e";

// A key source that answers when the test says so, with one fixed key.
class HeldKeySource : public platform::StoreKeySource {
 public:
  explicit HeldKeySource(unsigned char fill) : fill_(fill) {}
  void fetch(Done done) override {
    ++fetches;
    pending_.push_back(std::move(done));
  }
  void answer() {
    auto pending = std::move(pending_);
    for (auto& done : pending) {
      platform::StoreKey key;
      std::fill(key.data(), key.data() + platform::StoreKey::kSize, fill_);
      done(platform::StoreKeys::single(std::make_shared<const platform::StoreKey>(std::move(key))));
    }
  }
  void refuse(const std::string& why) {
    auto pending = std::move(pending_);
    for (auto& done : pending) done(platform::make_error("keyring", why));
  }
  int fetches = 0;

 private:
  unsigned char fill_;
  std::vector<Done> pending_;
};

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every file under `dir` (temporaries included) that holds one of the tokens.
std::vector<fs::path> files_holding_tokens(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = read_file(e.path());
    if (bytes.find(kAccess) != std::string::npos || bytes.find(kRefresh) != std::string::npos ||
        bytes.find("rider@example.com") != std::string::npos)
      out.push_back(e.path());
  }
  return out;
}

std::vector<fs::path> kept_files(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path());
  return out;
}

// One launch of the application: a core, the extension with "auth.json" and "b.json" encrypted, and
// its key source, whose key is `fill` repeated.
struct Launch {
  Launch(ext_test::App& app, unsigned char fill, std::vector<std::string>& lines)
      : keys(std::make_shared<HeldKeySource>(fill)), app_(app) {
    core->set_diagnostics([&lines](std::string_view line) { lines.emplace_back(line); });
    platform::ext::StoreOptions options;
    options.encrypted_files = {"auth.json", "b.json"};
    options.key_source = keys;
    ext = platform::ext::make_store_extension(core, std::move(options));
    EXPECT_TRUE(ext->init(app));
  }
  // Loads `name`, answering the key when asked; the resource id.
  std::uint32_t load(const std::string& name) {
    auto a = invoke(*ext, app_, "load", {{"path", name}});
    keys->answer();
    EXPECT_TRUE(a->done && a->ok) << a->value;
    return a->value.is_number() ? a->value.get<std::uint32_t>() : 0;
  }
  Json get(std::uint32_t rid, const std::string& key) {
    return call(*ext, app_, "get", {{"rid", rid}, {"key", key}}).value;
  }
  void save_tokens(std::uint32_t rid) {
    for (auto [k, v] : {std::pair{"accessToken", kAccess}, std::pair{"refreshToken", kRefresh},
                        std::pair{"email", "rider@example.com"}})
      ASSERT_TRUE(call(*ext, app_, "set", {{"rid", rid}, {"key", k}, {"value", v}}).ok);
    ASSERT_TRUE(call(*ext, app_, "save", {{"rid", rid}}).ok);
  }

  std::shared_ptr<platform::StoreCore> core = std::make_shared<platform::StoreCore>();
  std::shared_ptr<HeldKeySource> keys;
  std::unique_ptr<platform::Extension> ext;

 private:
  ext_test::App& app_;
};

class StoreEncryptionTest : public ::testing::Test {
 protected:
  ext_test::TempDir tmp;
  fs::path data = tmp.path() / "data" / "app.id";
  ext_test::App app{data};
  std::vector<std::string> lines;
};

TEST_F(StoreEncryptionTest, TheFirstLoadWaitsForTheKeyThenTheFileHoldsOnlyTheEnvelope) {
  Launch run(app, 7, lines);
  auto first = invoke(*run.ext, app, "load", {{"path", "auth.json"}});
  auto second = invoke(*run.ext, app, "load", {{"path", "auth.json"}});
  // A clear-text file answers at once while the encrypted one waits for its key.
  EXPECT_TRUE(call(*run.ext, app, "load", {{"path", "hud-prefs.json"}}).ok);
  EXPECT_FALSE(first->done || second->done);
  EXPECT_TRUE(call(*run.ext, app, "get_store", {{"path", "auth.json"}}).value.is_null());
  run.keys->answer();
  ASSERT_TRUE(first->done && first->ok && second->done && second->ok);
  EXPECT_EQ(run.keys->fetches, 1);

  const auto rid = first->value.get<std::uint32_t>();
  run.save_tokens(rid);
  const std::string on_disk = read_file(data / "auth.json");
  EXPECT_TRUE(platform::looks_sealed(on_disk));

  // The next run opens it with the same key; later loads need no fetch.
  Launch next(app, 7, lines);
  const auto again = next.load("auth.json");
  EXPECT_EQ(next.get(again, "accessToken"), Json::array({kAccess, true}));
  EXPECT_EQ(next.get(again, "email"), Json::array({"rider@example.com", true}));
  EXPECT_TRUE(call(*next.ext, app, "load", {{"path", "auth.json"}}).ok);
  EXPECT_EQ(next.keys->fetches, 1);
  EXPECT_TRUE(lines.empty());
}

// Each seal draws a fresh nonce: under a repeated one, two seals of one text would be the same
// bytes, and two seals of different texts would give away the XOR of the two.
TEST_F(StoreEncryptionTest, TwoSealsOfTheSameTextShareNoNonceAndNoRunOfCiphertext) {
  std::string envelopes[2];
  for (std::string& envelope : envelopes) {
    Launch run(app, 7, lines);
    run.save_tokens(run.load("auth.json"));
    envelope = read_file(data / "auth.json");
  }
  platform::StoreKey key;
  std::fill(key.data(), key.data() + platform::StoreKey::kSize, 7);
  auto first = platform::open_sealed(key, "auth.json", envelopes[0]);
  auto second = platform::open_sealed(key, "auth.json", envelopes[1]);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->view(), second->view());  // the same text, under the same key

  // Past the magic, no 8-byte run of the one envelope (nonce, ciphertext or tag) is in the other.
  // Two independent random strings of this length share one by chance about once in 10^14.
  constexpr std::size_t kMagic = 8, kRun = 8;
  const std::string_view a = envelopes[0], b = envelopes[1];
  ASSERT_GT(a.size(), kMagic + 24 + 16 + kRun);
  std::set<std::string_view> runs;
  for (std::size_t i = kMagic; i + kRun <= a.size(); ++i) runs.insert(a.substr(i, kRun));
  std::vector<std::size_t> shared;
  for (std::size_t i = kMagic; i + kRun <= b.size(); ++i)
    if (runs.contains(b.substr(i, kRun))) shared.push_back(i);
  EXPECT_TRUE(shared.empty()) << shared.size() << " shared runs, the first at byte " << shared[0];
}

TEST_F(StoreEncryptionTest, NoKeyMeansTheLoadFailsAndTheNextLoadAsksAgain) {
  Launch run(app, 7, lines);
  auto a = invoke(*run.ext, app, "load", {{"path", "auth.json"}});
  run.keys->refuse("no keyring and no key file");
  ASSERT_TRUE(a->done);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, "the key of auth.json is not available: no keyring and no key file");
  run.load("auth.json");
  EXPECT_EQ(run.keys->fetches, 2);
}

TEST_F(StoreEncryptionTest, NoTokenByteReachesTheDataFolderTemporariesIncluded) {
  Launch run(app, 7, lines);
  std::vector<fs::path> during;
  run.core->set_write_hooks({[&] {
    for (auto& p : files_holding_tokens(data)) during.push_back(p);
    // The temporary is there at this moment: make sure the scan saw it.
    bool temporary = false;
    for (auto& e : fs::directory_iterator(data))
      temporary = temporary || e.path().filename().string().starts_with(".auth.json.");
    EXPECT_TRUE(temporary);
  }});
  const auto rid = run.load("auth.json");
  run.save_tokens(rid);
  EXPECT_TRUE(during.empty()) << during[0];
  EXPECT_TRUE(files_holding_tokens(data).empty());
  EXPECT_TRUE(files_holding_tokens(data.parent_path()).empty());
}

TEST_F(StoreEncryptionTest, ClearTextFromBeforeIsReadAndSealedByTheNextSave) {
  write_file(data / "auth.json",
             Json{{"accessToken", kAccess}, {"refreshToken", kRefresh}, {"email", ""}}.dump());
  Launch run(app, 7, lines);
  const auto rid = run.load("auth.json");
  EXPECT_EQ(run.get(rid, "refreshToken"), Json::array({kRefresh, true}));
  // Nothing is written until the pages save; then only the envelope is left.
  EXPECT_FALSE(platform::looks_sealed(read_file(data / "auth.json")));
  ASSERT_TRUE(call(*run.ext, app, "delete", {{"rid", rid}, {"key", "email"}}).ok);
  ASSERT_TRUE(call(*run.ext, app, "save", {{"rid", rid}}).ok);
  EXPECT_TRUE(platform::looks_sealed(read_file(data / "auth.json")));
  EXPECT_TRUE(files_holding_tokens(data).empty());
  EXPECT_TRUE(kept_files(data, "auth.json").empty());
  EXPECT_TRUE(lines.empty());

  Launch next(app, 7, lines);
  const auto again = next.load("auth.json");
  EXPECT_EQ(call(*next.ext, app, "keys", {{"rid", again}}).value,
            Json::array({"accessToken", "refreshToken"}));
}

TEST_F(StoreEncryptionTest, AFileThatDoesNotOpenOpensEmptyAndIsKeptAsideByTheNextSave) {
  std::string sealed;
  {
    Launch run(app, 7, lines);
    run.save_tokens(run.load("auth.json"));
    sealed = read_file(data / "auth.json");
  }
  std::string flipped = sealed;
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    const char* why;
    const char* name;
    std::string bytes;
    unsigned char key;
  } cases[] = {
      {"tampered", "auth.json", flipped, 7},
      {"truncated", "auth.json", sealed.substr(0, sealed.size() - 1), 7},
      {"cut inside the header", "auth.json", sealed.substr(0, 20), 7},
      {"cut inside the magic", "auth.json", sealed.substr(0, 3), 7},
      {"another key", "auth.json", sealed, 8},
      {"another file's envelope", "b.json", sealed, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(data);
    lines.clear();
    write_file(data / c.name, c.bytes);
    Launch run(app, c.key, lines);
    const auto rid = run.load(c.name);
    EXPECT_EQ(call(*run.ext, app, "length", {{"rid", rid}}).value, 0);
    EXPECT_EQ(read_file(data / c.name), c.bytes);
    // The next save keeps the file aside, then writes a new envelope.
    ASSERT_TRUE(call(*run.ext, app, "save", {{"rid", rid}}).ok);
    auto kept = kept_files(data, c.name);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.bytes);
    EXPECT_TRUE(platform::looks_sealed(read_file(data / c.name)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[store] " + std::string(c.name) + " ")) << lines[0];
    EXPECT_NE(lines[0].find("kept it aside as " + kept[0].filename().string()), std::string::npos)
        << lines[0];
  }
}

}  // namespace
