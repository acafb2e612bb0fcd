// Store files: the extension's commands, the shared in-memory store, atomic saves, modes, names,
// and nothing lost to a file that cannot be read.
#include "platform/ext/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ext_harness.h"

namespace {

using ext_test::call;
using ext_test::read_file;
using platform::Json;
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 protected:
  ext_test::TempDir tmp;
  fs::path data = tmp.path() / "data" / "app.id";
  ext_test::App app{data};
  std::shared_ptr<platform::StoreCore> core = std::make_shared<platform::StoreCore>();
  std::unique_ptr<platform::Extension> ext = platform::ext::make_store_extension(core);

  std::vector<std::string> lines;  // diagnostic lines
  std::unique_ptr<platform::StoreCore> own_core;

  void SetUp() override {
    core->set_diagnostics([this](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(ext->init(app));
  }

  // A fresh core on the same folder, as after a restart, whose lines land in `lines`.
  platform::StoreCore& core_with_lines() {
    own_core = std::make_unique<platform::StoreCore>(data);
    own_core->set_diagnostics([this](std::string_view line) { lines.emplace_back(line); });
    return *own_core;
  }

  std::uint32_t load(const std::string& name, const std::string& page = "settings") {
    auto a = call(*ext, app, "load", {{"path", name}}, page);
    EXPECT_TRUE(a.ok) << a.value;
    return a.value.is_number() ? a.value.get<std::uint32_t>() : 0;
  }
};

TEST_F(StoreTest, BothPagesShareOneStoreAndSaveItWhole) {
  const auto settings = load("auth.json");
  const auto hud = load("auth.json", "hud");
  EXPECT_NE(settings, hud);

  EXPECT_TRUE(call(*ext, app, "set", {{"rid", settings}, {"key", "a"}, {"value", 1}}).ok);
  EXPECT_TRUE(call(*ext, app, "set", {{"rid", hud}, {"key", "b"}, {"value", {{"x", true}}}}).ok);
  EXPECT_EQ(call(*ext, app, "get", {{"rid", hud}, {"key", "a"}}).value, Json::array({1, true}));
  EXPECT_EQ(call(*ext, app, "get", {{"rid", hud}, {"key", "zz"}}).value,
            Json::array({nullptr, false}));
  EXPECT_EQ(call(*ext, app, "length", {{"rid", settings}}).value, 2);
  EXPECT_EQ(call(*ext, app, "keys", {{"rid", settings}}).value, Json::array({"a", "b"}));
  EXPECT_EQ(call(*ext, app, "values", {{"rid", settings}}).value, Json::array({1, {{"x", true}}}));
  EXPECT_EQ(call(*ext, app, "entries", {{"rid", settings}}).value,
            Json::parse(R"([["a",1],["b",{"x":true}]])"));
  EXPECT_EQ(call(*ext, app, "has", {{"rid", hud}, {"key", "b"}}).value, true);

  ASSERT_TRUE(call(*ext, app, "save", {{"rid", hud}}).ok);
  EXPECT_EQ(Json::parse(read_file(data / "auth.json")), Json::parse(R"({"a":1,"b":{"x":true}})"));
  EXPECT_EQ(mode_of(data / "auth.json"), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);

  // get_store finds the loaded file only; the host reads the same store through the core.
  EXPECT_TRUE(call(*ext, app, "get_store", {{"path", "auth.json"}}).value.is_number());
  EXPECT_TRUE(call(*ext, app, "get_store", {{"path", "other.json"}}).value.is_null());
  EXPECT_EQ(core->find("auth.json")->get("a"), Json(1));

  EXPECT_EQ(call(*ext, app, "delete", {{"rid", settings}, {"key", "a"}}).value, true);
  EXPECT_EQ(call(*ext, app, "delete", {{"rid", settings}, {"key", "a"}}).value, false);
  EXPECT_TRUE(call(*ext, app, "clear", {{"rid", settings}}).ok);
  EXPECT_EQ(call(*ext, app, "length", {{"rid", hud}}).value, 0);

  // reload brings back what is on disk; reset empties again.
  EXPECT_TRUE(call(*ext, app, "reload", {{"rid", settings}}).ok);
  EXPECT_EQ(call(*ext, app, "length", {{"rid", hud}}).value, 2);
  EXPECT_TRUE(call(*ext, app, "reset", {{"rid", hud}}).ok);
  EXPECT_EQ(call(*ext, app, "length", {{"rid", settings}}).value, 0);
}

TEST_F(StoreTest, BadArgumentsAreRejected) {
  for (const char* name :
       {"/etc/passwd", "../x.json", "a/b.json", "a\\b.json", "..", ".", "", "x..json"}) {
    auto a = call(*ext, app, "load", {{"path", name}});
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, "invalid store file name") << name;
  }
  EXPECT_FALSE(fs::exists(data));  // nothing touched
  EXPECT_FALSE(call(*ext, app, "load", Json::object()).ok);
  EXPECT_FALSE(call(*ext, app, "get", {{"rid", 99}, {"key", "a"}}).ok);
  const auto rid = load("x.json");
  EXPECT_FALSE(call(*ext, app, "get", {{"rid", rid}}).ok);
  EXPECT_FALSE(call(*ext, app, "get", {{"rid", "1"}, {"key", "a"}}).ok);
  EXPECT_FALSE(ext_test::invoke(*ext, app, "unknown")->handled);
}

// The files of `dir` whose name begins with `prefix`.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A page gets one id per store file however often it loads it, so loading costs it nothing that
// stays; another page has its own id of the same store.
TEST_F(StoreTest, LoadingAgainGivesThePageTheIdItHasAlready) {
  const auto first = load("auth.json");
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(load("auth.json"), first) << i;
  EXPECT_EQ(call(*ext, app, "get_store", {{"path", "auth.json"}}).value, first);
  const auto hud = load("auth.json", "hud");
  EXPECT_NE(hud, first);
  EXPECT_EQ(load("auth.json", "hud"), hud);
  EXPECT_EQ(call(*ext, app, "get_store", {{"path", "auth.json"}}, "hud").value, hud);
  const auto other = load("hud-prefs.json");
  EXPECT_NE(other, first);
  EXPECT_NE(other, hud);
  // The ids keep their stores apart.
  ASSERT_TRUE(call(*ext, app, "set", {{"rid", other}, {"key", "k"}, {"value", 1}}).ok);
  EXPECT_EQ(call(*ext, app, "has", {{"rid", first}, {"key", "k"}}).value, false);
  EXPECT_EQ(call(*ext, app, "has", {{"rid", other}, {"key", "k"}}).value, true);
}

// A name with a control character, or one too long for the names the store makes from it (the
// save's temporary, the copy kept aside) to fit the file system, is refused at load, with a text
// that says why and never quotes the name; nothing reaches the disk.
TEST_F(StoreTest, NamesWithControlsOrTooLongAreRefusedAtLoad) {
  const std::string controls = "invalid store file name: it holds a control character";
  const std::string too_long = "invalid store file name: longer than 223 bytes";
  struct Case {
    std::string name;
    std::string rejection;
  } cases[] = {
      {"a\nb.json", controls},
      {"a\rb.json", controls},
      {"\x1b[2Jb.json", controls},
      {"a\tb.json", controls},
      {"a\x01.json", controls},
      {"a\x1f.json", controls},
      {"a\x7f.json", controls},
      {"a\xc2\x9b.json", controls},  // the C1 CSI
      {std::string(219, 'n') + ".json", too_long},
      {std::string(1 << 20, 'n') + "\r\n", controls},
      {std::string(1 << 20, 'n'), too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    auto a = call(*ext, app, "load", {{"path", c.name}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.rejection);
    EXPECT_EQ(call(*ext, app, "get_store", {{"path", c.name}}).value, c.rejection);
  }
  EXPECT_FALSE(fs::exists(data));

  // The longest name there may be: saved, and kept aside when its file turns unreadable.
  const std::string longest = std::string(218, 'n') + ".json";
  ASSERT_EQ(longest.size(), 223u);
  const auto rid = load(longest);
  ASSERT_TRUE(call(*ext, app, "set", {{"rid", rid}, {"key", "a"}, {"value", 1}}).ok);
  ASSERT_TRUE(call(*ext, app, "save", {{"rid", rid}}).ok);
  write_file(data / longest, "broken");
  ASSERT_TRUE(call(*ext, app, "reload", {{"rid", rid}}).ok);
  ASSERT_TRUE(call(*ext, app, "save", {{"rid", rid}}).ok);
  EXPECT_EQ(files_starting(data, longest + ".unreadable-").size(), 1u);
  // Names that only look alike stay good.
  EXPECT_NE(load("caf\xc3\xa9 \xe2\x80\x94 prefs.json"), 0u);
}

// What another writer leaves in the file after it was read is looked at when the store saves:
// what cannot be read is kept aside first, as at load; what can is replaced as before.
TEST_F(StoreTest, AFileThatTurnsUnreadableAfterTheLoadIsKeptAsideAtTheSave) {
  struct Case {
    std::string written;  // by the other writer, between the load and the save
    bool kept;
  } cases[] = {
      {"broken by another writer", true}, {"[1,2,3]", true}, {"{\"cut\": tr", true},
      {R"({"other":1})", false},          {"", false},
  };
  const auto rid = load("prefs.json");
  ASSERT_TRUE(call(*ext, app, "set", {{"rid", rid}, {"key", "mine"}, {"value", 1}}).ok);
  ASSERT_TRUE(call(*ext, app, "save", {{"rid", rid}}).ok);
  std::size_t kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    lines.clear();
    write_file(data / "prefs.json", c.written);
    ASSERT_TRUE(call(*ext, app, "save", {{"rid", rid}}).ok);
    EXPECT_EQ(Json::parse(read_file(data / "prefs.json")), Json::parse(R"({"mine":1})"));
    auto aside = files_starting(data, "prefs.json.unreadable-");
    if (c.kept) ++kept;
    ASSERT_EQ(aside.size(), kept);
    ASSERT_EQ(lines.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    std::set<std::string> contents;
    for (auto& p : aside) contents.insert(read_file(p));
    EXPECT_TRUE(contents.contains(c.written));
    EXPECT_TRUE(
        lines[0].starts_with("[store] prefs.json does not hold a JSON object; kept it "
                             "aside as prefs.json.unreadable-"))
        << lines[0];
  }
  // What the store wrote itself is not looked at again: the next save only writes.
  ASSERT_TRUE(call(*ext, app, "save", {{"rid", rid}}).ok);
  EXPECT_EQ(files_starting(data, "prefs.json.unreadable-").size(), kept);
}

TEST_F(StoreTest, AnUnreadableFileOpensEmptyAndIsKeptAsideBeforeTheSaveOverIt) {
  for (const char* text : {"not json {", "[1,2,3]", "\"text\"", "{\"cut\": tr", " "}) {
    SCOPED_TRACE(text);
    fs::remove_all(data);
    lines.clear();
    write_file(data / "prefs.json", text);
    auto s = core_with_lines().open("prefs.json");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->length(), 0u);
    // A reader that never saves (the host at start) changes nothing and says nothing.
    EXPECT_EQ(read_file(data / "prefs.json"), text);
    EXPECT_TRUE(files_starting(data, "prefs.json.unreadable-").empty());
    EXPECT_TRUE(lines.empty());

    (*s)->set("visibility", {{"power", false}});
    ASSERT_TRUE((*s)->save());
    auto kept = files_starting(data, "prefs.json.unreadable-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[store] prefs.json does not hold a JSON object; kept it aside as " +
                            kept[0].filename().string() + " before saving over it\n");
    EXPECT_EQ(Json::parse(read_file(data / "prefs.json")),
              Json::parse(R"({"visibility":{"power":false}})"));
    // Kept once: the next save only writes.
    ASSERT_TRUE((*s)->save());
    EXPECT_EQ(files_starting(data, "prefs.json.unreadable-").size(), 1u);
    EXPECT_EQ(lines.size(), 1u);
  }
  // Its lines escape control characters, should a text carry one.
  lines.clear();
  platform::store_diagnostic([this](std::string_view line) { lines.emplace_back(line); },
                             "a\nb\xC2\x85.json does not hold a JSON object");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[store] a\\x0ab\\xc2\\x85.json does not hold a JSON object\n");

  // An empty file holds nothing to lose: it opens empty and is simply replaced.
  fs::remove_all(data);
  lines.clear();
  write_file(data / "prefs.json", "");
  auto s = core_with_lines().open("prefs.json");
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->save());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(files_starting(data, "prefs.json.unreadable-").empty());
}

TEST_F(StoreTest, ReloadOfAnUnreadableFileKeepsItTooAndEveryKeptFileHasItsOwnName) {
  auto rid = load("prefs.json");
  ASSERT_TRUE(call(*ext, app, "set", {{"rid", rid}, {"key", "a"}, {"value", 1}}).ok);
  ASSERT_TRUE(call(*ext, app, "save", {{"rid", rid}}).ok);
  // Twice within the same second: the second file kept must not replace the first.
  for (const char* text : {"broken by hand", "broken again"}) {
    write_file(data / "prefs.json", text);
    ASSERT_TRUE(call(*ext, app, "reload", {{"rid", rid}}).ok);
    EXPECT_EQ(call(*ext, app, "length", {{"rid", rid}}).value, 0);
    ASSERT_TRUE(call(*ext, app, "save", {{"rid", rid}}).ok);
  }
  auto kept = files_starting(data, "prefs.json.unreadable-");
  ASSERT_EQ(kept.size(), 2u);
  std::set<std::string> contents{read_file(kept[0]), read_file(kept[1])};
  EXPECT_EQ(contents, (std::set<std::string>{"broken by hand", "broken again"}));
  EXPECT_EQ(lines.size(), 2u);
  // A reload that finds a good file again forgets the unreadable one: nothing more is kept.
  ASSERT_TRUE(call(*ext, app, "reload", {{"rid", rid}}).ok);
  ASSERT_TRUE(call(*ext, app, "save", {{"rid", rid}}).ok);
  EXPECT_EQ(files_starting(data, "prefs.json.unreadable-").size(), 2u);
}

TEST_F(StoreTest, LinksDirectoriesAndOtherFilesAreRefusedByName) {
  const fs::path outside = tmp.path() / "outside.json";
  write_file(outside, R"({"secret":1})");
  fs::create_directories(data / "dir.json");
  fs::create_symlink(outside, data / "link.json");
  fs::create_symlink(tmp.path() / "missing.json", data / "dangling.json");
  ASSERT_EQ(::mkfifo((data / "fifo.json").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* rejection;
  } cases[] = {
      {"dir.json", "dir.json is a directory, not a store file"},
      {"link.json", "link.json is a symbolic link, not a store file"},
      {"dangling.json", "dangling.json is a symbolic link, not a store file"},
      {"fifo.json", "fifo.json is not a regular file"},
  };
  for (const Case& c : cases) {
    auto a = call(*ext, app, "load", {{"path", c.name}});
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value, c.rejection);
  }
  EXPECT_EQ(read_file(outside), R"({"secret":1})");
  EXPECT_FALSE(fs::exists(tmp.path() / "missing.json"));

  // A store file that becomes a link later: reload refuses it and keeps what it had.
  auto rid = load("prefs.json");
  ASSERT_TRUE(call(*ext, app, "set", {{"rid", rid}, {"key", "a"}, {"value", 1}}).ok);
  fs::create_symlink(outside, data / "prefs.json");
  auto a = call(*ext, app, "reload", {{"rid", rid}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "prefs.json is a symbolic link, not a store file");
  EXPECT_EQ(call(*ext, app, "length", {{"rid", rid}}).value, 1);
  EXPECT_TRUE(lines.empty());
}

TEST_F(StoreTest, ConcurrentWritersLeaveOneConsistentFile) {
  auto a = core->open("hud-prefs.json");
  auto b = core->open("hud-prefs.json");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->get(), b->get());
  auto writer = [](platform::Store& s, std::string prefix) {
    for (int i = 0; i < 100; ++i) {
      s.set(prefix + std::to_string(i), i);
      ASSERT_TRUE(s.save());
    }
  };
  std::thread t1(writer, std::ref(**a), "a");
  std::thread t2(writer, std::ref(**b), "b");
  t1.join();
  t2.join();
  Json on_disk = Json::parse(read_file(data / "hud-prefs.json"));
  EXPECT_EQ(on_disk.size(), 200u);
  EXPECT_EQ(on_disk, (*a)->snapshot());
  int entries = 0;
  for (auto& e : fs::directory_iterator(data)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);  // no temporary left behind
}

TEST_F(StoreTest, CrashBetweenWriteAndRenameLeavesTheOldFileWhole) {
  {
    auto s = core->open("auth.json");
    ASSERT_TRUE(s);
    (*s)->set("refreshToken", "old");
    ASSERT_TRUE((*s)->save());
  }
  const std::string before = read_file(data / "auth.json");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    platform::StoreCore c(data);
    c.set_write_hooks({[] { ::_exit(0); }});  // the process dies with the new bytes written
    auto s = c.open("auth.json");
    if (!s) ::_exit(2);
    (*s)->set("refreshToken", std::string(100000, 'n'));
    (void)(*s)->save();
    ::_exit(3);  // not reached when the hook runs
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the hook did not run";

  EXPECT_EQ(read_file(data / "auth.json"), before);
  platform::StoreCore fresh(data);
  auto s = fresh.open("auth.json");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->get("refreshToken"), Json("old"));
}

}  // namespace
