/*
 * Checks which HUD groups start out checked, given the saved preferences. The first test passes
 * parsed visibility values straight to hud_check_states; the fixture tests write a real
 * hud-prefs.json and go through a StoreCore and read_hud_check_states. Both reduce the result to
 * the set of unchecked ids, so a row lists only what differs from the default of everything
 * checked.
 */
#include "app/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Returns a set, so comparisons do not depend on the order in which the states are listed.
std::set<std::string> unchecked(const velmor::HudCheckStates& states) {
  std::set<std::string> out;
  for (const auto& [id, checked] : states)
    if (!checked) out.insert(id);
  return out;
}

// A group is unchecked only by a boolean false under its exact id. The text "false", 0, null and
// an empty array leave it checked, as does a visibility value that is not an object.
TEST(HudCheckStates, OnlyBooleanFalseUnchecks) {
  struct Case {
    const char* name;
    const char* visibility;  // JSON text; nullptr: key absent
    std::set<std::string> unchecked;
  };
  const Case cases[] = {
      {"key absent", nullptr, {}},
      {"empty object", "{}", {}},
      {"false and a text", R"({"power":false,"routeMap":"false"})", {"power"}},
      {"number 0 and null", R"({"power":0,"misc":null,"messages":[]})", {}},
      {"explicit true", R"({"power":true,"elevationProfile":false})", {"elevationProfile"}},
      {"not an object: boolean", "false", {}},
      {"not an object: number", "0", {}},
      {"not an object: text", R"("power")", {}},
      {"not an object: array", R"([false,{"power":false}])", {}},
      {"unknown ids ignored", R"({"Power":false,"hr":false,"totalTime":false})", {"totalTime"}},
      {"all off",
       R"({"power":false,"totalTime":false,"intervals":false,"misc":false,"messages":false,
           "rideGraph":false,"gradient":false,"distance":false,"segment":false,
           "routeMap":false,"elevationProfile":false})",
       {"power", "totalTime", "intervals", "misc", "messages", "rideGraph", "gradient", "distance",
        "segment", "routeMap", "elevationProfile"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Json v;
    if (c.visibility) {
      ASSERT_TRUE(platform::parse_json(c.visibility, v));
    }
    // A null pointer means the key is absent, which is different from a JSON null.
    const auto states = velmor::hud_check_states(c.visibility ? &v : nullptr);
    // The result has the same 11 groups whatever the input: ids missing from it are filled in, and
    // unknown ones such as "hr" add nothing.
    EXPECT_EQ(states.size(), 11u);
    EXPECT_EQ(unchecked(states), c.unchecked);
  }
}

// Real files in a private directory, read through the same store core the pages use.
class ReadHudPrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the path needs a writable string, and templ holds
    // the real name afterwards.
    std::string templ = (fs::temp_directory_path() / "hud-prefs-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before a store
  // opens the file.
  void write(const std::string& text) { std::ofstream(dir_ / "hud-prefs.json") << text; }
  std::string read() {
    std::ifstream in(dir_ / "hud-prefs.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(ReadHudPrefs, FileContentsGiveTheCheckStatesAndStayUntouched) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    std::set<std::string> unchecked;
  };
  const Case cases[] = {
      {"no file", nullptr, {}},
      {"not JSON", "{\"visibility\": {\"power\": fal", {}},
      {"top level not an object", "[1,2]", {}},
      {"no visibility key", R"({"other":{"power":false}})", {}},
      {"power off", "{\n  \"visibility\": {\"power\": false, \"routeMap\": \"x\"}\n}\n", {"power"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the file of the previous case must go before a "no file"
    // case can mean anything.
    fs::remove(dir_ / "hud-prefs.json");
    if (c.file) write(c.file);
    platform::StoreCore core(dir_);  // fresh core: the file is read on first open
    EXPECT_EQ(unchecked(velmor::read_hud_check_states(core)), c.unchecked);
    if (c.file) {
      // Compared byte for byte, line breaks included: reading may not rewrite or reformat the
      // file, nor replace one that does not parse.
      EXPECT_EQ(read(), c.file);
    } else {
      // Falling back to the defaults must not create the file.
      EXPECT_FALSE(fs::exists(dir_ / "hud-prefs.json"));
    }
  }
}

TEST_F(ReadHudPrefs, UnreadableFileLeavesEveryGroupChecked) {
  if (::geteuid() == 0) {
    // root reads a 0000 file anyway; a directory in the file's place is unreadable for anyone
    fs::create_directory(dir_ / "hud-prefs.json");
  } else {
    // The content would uncheck "power" if it were read, so an empty set shows that the defaults
    // were used.
    write(R"({"visibility":{"power":false}})");
    // The clean-up still works, because deleting a file needs rights on its directory, not on the
    // file.
    fs::permissions(dir_ / "hud-prefs.json", fs::perms::none);
  }
  platform::StoreCore core(dir_);
  EXPECT_TRUE(unchecked(velmor::read_hud_check_states(core)).empty());
}

}  // namespace
