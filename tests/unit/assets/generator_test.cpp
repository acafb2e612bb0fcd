// The build step that embeds the pages (tools/embed-assets.mjs), run with node on build
// directories made here. Its output for the real page build is what the other tests in this folder
// link against.
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Runs the embedding tool as a child process on small page builds in a temporary directory, then
// checks its exit status, its messages and the C++ source it writes. SetUp makes a valid build;
// the tests run the tool on it as it is, or change one thing first and expect a refusal. The tool
// is located from this source file's own path, three folders up.
const fs::path kTool = fs::path(__FILE__).parent_path() / "../../../tools/embed-assets.mjs";

struct ToolRun {
  // Stays -1 when the command could not be started and becomes -1 when a signal ended it, a value
  // no exit code can equal.
  int status = -1;
  std::string output;  // stdout and stderr
};

ToolRun run_tool(const std::string& args) {
  ToolRun r;
  // popen captures only standard output, so 2>&1 brings the error messages in too. If the shell
  // finds no node it exits with 127, which the tests can tell from the 0 and 1 they expect.
  std::string cmd = "node '" + kTool.string() + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the tool starts.
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "embed-assets-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so templ names the directory only after this call.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    dist_ = root_ / "dist";
    // SetUp does not create gen, so on a fresh build the tool must make the output's folder
    // itself.
    out_ = root_ / "gen" / "table.cpp";
    // A valid build: the document at the root, the rest flat under assets/.
    write_file(dist_ / "index.html", "<!doctype html><script src=\"/assets/app.js\"></script>");
    write_file(dist_ / "assets/app.js", "console.log(\"?\\\\\" + 'x');\n");
    write_file(dist_ / "assets/style.css", "body{color:red}");
    // The length is given because the bytes include a NUL; without it the string would end after
    // wOF2, at 4 bytes instead of 7.
    write_file(dist_ / "assets/face.woff2", std::string("wOF2\0\x01\xff", 7));
  }
  void TearDown() override { fs::remove_all(root_); }

  ToolRun generate() { return run_tool("'" + dist_.string() + "' '" + out_.string() + "'"); }

  fs::path root_, dist_, out_;
};

TEST_F(Generator, WritesEveryFileAndTheScriptHash) {
  ToolRun r = generate();
  ASSERT_EQ(r.status, 0) << r.output;
  std::string source = read_file(out_);
  for (const char* path : {"\"/index.html\"", "\"/assets/app.js\"", "\"/assets/style.css\"",
                           "\"/assets/face.woff2\""}) {
    EXPECT_NE(source.find(path), std::string::npos) << path;
  }
  ASSERT_GE(sodium_init(), 0);
  std::string script = read_file(dist_ / "assets/app.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  EXPECT_NE(source.find("'sha256-" + std::string(b64) + "'"), std::string::npos);
  EXPECT_NE(source.find("EmbeddedAssetTable embedded_asset_table()"), std::string::npos);
}

// A build the host could not serve fails the step, and leaves an earlier output as it was.
TEST_F(Generator, RefusesOddBuilds) {
  struct Case {
    const char* what;
    void (*change)(const fs::path& dist);
  } cases[] = {
      {"second script", [](const fs::path& d) { write_file(d / "assets/chunk.js", "1"); }},
      {"no script", [](const fs::path& d) { fs::remove(d / "assets/app.js"); }},
      {"second sheet", [](const fs::path& d) { write_file(d / "assets/more.css", "a{}"); }},
      {"no sheet", [](const fs::path& d) { fs::remove(d / "assets/style.css"); }},
      {"no document", [](const fs::path& d) { fs::remove(d / "index.html"); }},
      {"nested folder", [](const fs::path& d) { write_file(d / "assets/fonts/x.woff2", "f"); }},
      {"file at the root", [](const fs::path& d) { write_file(d / "favicon.svg", "<svg/>"); }},
      {"folder at the root", [](const fs::path& d) { write_file(d / "docs/index.html", "d"); }},
      {"hidden file", [](const fs::path& d) { write_file(d / "assets/.DS_Store", "x"); }},
      {"link", [](const fs::path& d) { fs::create_symlink("app.js", d / "assets/alias.txt"); }},
      {"document is a folder",
       [](const fs::path& d) {
         fs::remove(d / "index.html");
         fs::create_directory(d / "index.html");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // TearDown removes only the current root_, and SetUp points it at a new directory, so the old
    // one has to go first.
    fs::remove_all(root_);
    SetUp();  // a fresh valid build for each case
    write_file(out_, "earlier output");
    c.change(dist_);
    ToolRun r = generate();
    EXPECT_EQ(r.status, 1) << r.output;
    // An uncaught error in node also exits with 1; the prefix shows that the tool itself reported
    // the refusal.
    EXPECT_NE(r.output.find("embed-assets:"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(out_), "earlier output");
  }
}

TEST_F(Generator, MissingBuildOrArgumentsFail) {
  EXPECT_EQ(run_tool("'" + (root_ / "absent").string() + "' '" + out_.string() + "'").status, 1);
  EXPECT_EQ(run_tool("'" + dist_.string() + "'").status, 1);
  // Unlike the cases above, no output existed before, so a failed run must not leave one.
  EXPECT_FALSE(fs::exists(out_));
}

}  // namespace
