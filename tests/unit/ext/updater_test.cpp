// The updater against a real HTTP server on 127.0.0.1 and key pairs made by the minisign tool:
// which manifests offer an update, which downloads are refused (each leaving the executable as it
// was and no temporary file behind), installs asked while one runs, the temporary files left by
// an ended process, and one install whose restart runs the new file.
#include "platform/ext/updater.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>

#include "ext_harness.h"
#include "local_http_server.h"
#include "minisign_keys.h"
#include "platform/ext/process.h"

namespace {

using ext_test::Answer;
using ext_test::Gate;
using ext_test::LocalHttpServer;
using ext_test::MinisignKeys;
using ext_test::read_file;
using platform::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the updater extension through its "check" and "download_and_install" commands, with a
// local server in the place of the release host. A test publishes a manifest and a file, runs a
// check to get an offer with a resource id, then passes that id to an install and looks at the
// executable's folder. Commands finish asynchronously: their answers arrive while the app's queue
// is drained, so each wait goes through the app. An install needs an id from an earlier check, and
// routes have to be set before the command that reads them.
constexpr const char* kManifestPath = "/desktop/releases/latest.json";
constexpr const char* kReleasePath = "/desktop/releases/velmor-linux-x86_64";
constexpr const char* kRunningVersion = "0.4.101";
// 64 << 10 is 65536, the number that the over-the-cap case expects in its error text. Programs
// used as releases have to stay below it.
constexpr std::size_t kDownloadCap = 64 << 10;

// `extra` must be whole header lines, each with its own \r\n, because the blank line that ends the
// head is appended right after it.
std::string response(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" +
         body;
}

// The stream is a temporary, so the bytes are flushed and the file closed before this returns; a
// caller can sign, read or serve it at once.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A program of this machine, small enough for the tests' download cap: with no arguments it
// prints an empty line.
std::string this_machine_program() {
  // Uses EXPECT, since ASSERT cannot be used in a function that returns a value. A missing or
  // oversized file is therefore reported here, and the caller still goes on with the bytes.
  std::string bytes = read_file("/bin/echo");
  EXPECT_EQ(bytes.substr(0, 4), std::string(ELFMAG));
  EXPECT_LT(bytes.size(), kDownloadCap);
  return bytes;
}

// Lists every kind of entry, links and folders included, without following links. The set makes
// comparisons independent of the directory's order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class VersionedApp : public ext_test::App {
 public:
  using App::App;
  // Returns a reference, so the text has to live in a member as long as the app does.
  const std::string& version() const override { return version_; }

 private:
  std::string version_ = kRunningVersion;
};

// Drops CAP_DAC_OVERRIDE from the calling thread's effective set (and from threads it starts
// meanwhile), so a folder without write permission refuses new files even to root; restores it
// when it goes. Without that capability to begin with, it changes nothing.
class WithoutDacOverride {
 public:
  // Changes a copy and keeps saved_ as it was read, for the destructor. Only the effective set is
  // reduced: the capability stays in the permitted set, which is what allows raising it again
  // later.
  WithoutDacOverride() {
    ::syscall(SYS_capget, &header_, saved_);
    // Version 3 of the interface splits the 64 capability bits over two 32-bit structs.
    // CAP_DAC_OVERRIDE is bit 1, so it lies in the first one.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    ::syscall(SYS_capset, &header_, reduced);
  }
  // Acts on the calling thread, so the object must be destroyed on the thread that created it.
  ~WithoutDacOverride() { ::syscall(SYS_capset, &header_, saved_); }

 private:
  // A pid of 0 means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Members are built in this order, and app, keys, bin and exe all derive from the path of tmp,
  // so it has to stay first.
  ext_test::TempDir tmp;
  VersionedApp app{tmp.path()};
  LocalHttpServer server;
  MinisignKeys keys{tmp.path(), "release"};
  const fs::path bin = tmp.path() / "bin";  // the executable's folder
  const fs::path exe = bin / "velmor";
  // Differs from each release the tests publish, so comparing contents tells whether a replacement
  // took place.
  const std::string original = "#!/bin/sh\necho old version\n";

  // The mode is set explicitly because the umask would otherwise decide it; the install test
  // expects 0755 on the new file too.
  void SetUp() override {
    fs::create_directory(bin);
    write_file(exe, original);
    fs::permissions(exe, fs::perms(0755));
  }

  // Small limits keep the failing cases quick and their bodies short. Tests that need another
  // limit change the returned copy before they build the extension.
  platform::ext::UpdaterOptions options() {
    return {.endpoint = server.url(kManifestPath),
            .public_key = keys.setting(),
            .executable = exe,
            .limits = {.connect_timeout = 5s,
                       .manifest_timeout = 5s,
                       .manifest_cap = 4096,
                       .download_timeout = 10s,
                       .download_cap = kDownloadCap}};
  }

  // The handler owns its copy of the body, so it can answer any number of requests after the
  // caller's string is gone. Serving a path again changes what later requests get.
  void serve(const std::string& path, std::string body, int status = 200) {
    server.route(path, [body = std::move(body), status](const auto& c, const auto&) {
      c.send(response(status, body));
    });
  }

  // A manifest offering `version` for our platform at `url` (default: the release path).
  static Json manifest(const std::string& version, const std::string& url,
                       const std::string& signature) {
    // The JSON library reads a braced list of pairs whose first element is a string as an object,
    // so this nesting yields platforms, then the platform key, then url and signature.
    return {{"version", version},
            {"notes", "Faster graphs"},
            {"pub_date", "2026-11-02T10:00:00Z"},
            {"platforms",
             {{std::string(platform::ext::update_platform()),
               {{"url", url}, {"signature", signature}}}}}};
  }

  // The .minisig text of `bytes` by `signer`.
  std::string signature_of(const std::string& bytes, const MinisignKeys& signer,
                           bool legacy = false) {
    // The scratch file is overwritten on each call and lies outside bin, so it does not show up
    // when the executable's folder is listed.
    const fs::path f = tmp.path() / "to-sign";
    write_file(f, bytes);
    return signer.sign(f, legacy);
  }

  // Takes the signature as given and does not compare it with the bytes, which lets a test publish
  // a pair that does not match.
  void publish(const std::string& version, const std::string& bytes, const std::string& signature) {
    serve(kManifestPath, manifest(version, server.url(kReleasePath), signature).dump());
    serve(kReleasePath, bytes);
  }

  // 20 s is more than the 5 s connect and 10 s download limits of options() together, so a stalled
  // transfer ends with the updater's own error first. After a timeout the unfinished answer is
  // still returned, with the failure recorded.
  std::shared_ptr<Answer> await(std::shared_ptr<Answer> a) {
    EXPECT_TRUE(app.drain_until([&] { return a->done; }, 20s));
    return a;
  }
  std::shared_ptr<Answer> check(platform::Extension& ext) {
    return await(ext_test::invoke(ext, app, "check"));
  }
  std::shared_ptr<Answer> install(platform::Extension& ext, const Json& rid) {
    return await(ext_test::invoke(ext, app, "download_and_install", {{"rid", rid}}));
  }

  // The rid of the offer that a check answers; fails the test when there is none.
  Json offered_rid(platform::Extension& ext) {
    // A missing offer is recorded as a failure and gives a null id instead of ending the test,
    // because this function returns a value.
    auto a = check(ext);
    EXPECT_TRUE(a->ok && a->value.is_object()) << a->value;
    return a->value.is_object() ? a->value["rid"] : Json();
  }

  void expect_executable_untouched() {
    // Compares inside EXPECT_TRUE so that a failure does not print whole binaries.
    EXPECT_TRUE(read_file(exe) == original) << "the executable was replaced";
    EXPECT_EQ(names_in(bin), std::set<std::string>{"velmor"}) << "a temporary file was left";
  }
};

TEST_F(UpdaterTest, OffersOnlyAVersionOfHigherPrecedenceThanTheRunningOne) {
  auto ext = platform::ext::make_updater_extension(options());
  const std::string url = server.url(kReleasePath);
  struct Case {
    const char* version;
    bool offered;
  };
  // Precedence goes number by number from the left: 0.3.999 is below 0.4.101 because 3 < 4, and
  // 0.5.0-beta.1 is above it because 5 > 4 decides before the pre-release counts. Build metadata
  // is ignored, so 0.4.101+build.9 is equal and not offered, while 0.4.101-rc.1 comes before its
  // own release.
  for (const Case& c :
       {Case{"0.4.102", true}, Case{"0.5.0-beta.1", true}, Case{"1.0.0", true},
        Case{"0.4.101", false}, Case{"0.4.101+build.9", false}, Case{"0.4.101-rc.1", false},
        Case{"0.4.100", false}, Case{"0.3.999", false}}) {
    SCOPED_TRACE(c.version);
    // "sig" is no minisign signature, yet the offer is expected: a check does not verify it, the
    // install does.
    serve(kManifestPath, manifest(c.version, url, "sig").dump());
    auto a = check(*ext);
    ASSERT_TRUE(a->ok) << a->value;
    if (!c.offered) {
      EXPECT_TRUE(a->value.is_null()) << a->value;
      continue;
    }
    ASSERT_TRUE(a->value.is_object()) << a->value;
    EXPECT_TRUE(a->value["rid"].is_number_unsigned());
    // The id is the one value not known in advance. With it removed, the whole object can be
    // compared, so an extra key such as cannotInstall would fail as well.
    a->value.erase("rid");
    EXPECT_EQ(a->value, (Json{{"version", c.version},
                              {"currentVersion", kRunningVersion},
                              {"notes", "Faster graphs"},
                              {"pubDate", "2026-11-02T10:00:00Z"}}));
  }
  // Each check asked the endpoint and nothing else; a check downloads nothing.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kManifestPath);
  }
}

TEST_F(UpdaterTest, ManifestsThatOfferNothingOrAreRefused) {
  const std::string same = server.url(kReleasePath);
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    // Runs inside the loop, just before its own check, because the cases share the manifest path
    // and each one replaces the route of the case before.
    std::function<void()> serve_it;
    const char* error;  // nullptr: answers null (no update)
  };
  const std::vector<Case> cases = {
      {"no entry for our platform",
       [&] {
         // 9.0.0 is well above the running version, so only the missing entry can explain a null
         // answer.
         serve(kManifestPath, R"({"version":"9.0.0","platforms":{"linux-armv7":{"url":")" + same +
                                  R"(","signature":"s"}}})");
       },
       nullptr},
      {"no platforms at all", [&] { serve(kManifestPath, R"({"version":"9.0.0"})"); }, nullptr},
      {"not JSON", [&] { serve(kManifestPath, "<html>maintenance</html>"); }, "not JSON"},
      {"too big",
       [&] {
         Json m = manifest("9.0.0", same, "s");
         // The notes alone pass the 4096-byte cap, whatever the length of the url.
         m["notes"] = std::string(5000, 'n');
         serve(kManifestPath, m.dump());
       },
       "exceeds the limit of 4096 bytes"},
      {"an error status", [&] { serve(kManifestPath, "{}", 500); }, "answered HTTP 500"},
      {"a download over plain http on another host",
       [&] {
         // Same scheme and port as the endpoint, so the host alone makes the difference; the next
         // case changes the scheme alone.
         serve(kManifestPath, manifest("9.0.0", "http://127.0.0.2:" + port + "/x", "s").dump());
       },
       "is not on http://127.0.0.1:"},
      {"a download over another scheme",
       [&] {
         serve(kManifestPath, manifest("9.0.0", "https://127.0.0.1:" + port + "/x", "s").dump());
       },
       "is not on http://127.0.0.1:"},
      {"a redirect to another origin",
       [&] {
         // The name localhost usually leads to this same server, but the origin is compared by its
         // text, so the redirect counts as leaving it.
         server.route(kManifestPath, [port](const auto& c, const auto&) {
           c.send(response(302, "", "Location: http://localhost:" + port + "/m.json\r\n"));
         });
       },
       "redirected away from http://127.0.0.1:"},
      {"a manifest that never ends",
       [&] {
         server.route(kManifestPath, [](const auto& c, const auto&) {
           // Promises 100 bytes and sends one, then holds the connection until the client gives
           // up. The manifest timeout is what ends this check.
           c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
           c.wait_closed();
         });
       },
       "the update check failed"},
  };
  auto o = options();
  // Has to be set before the extension is made from these options. It bounds the case that never
  // ends, which would otherwise take the full 5 s.
  o.limits.manifest_timeout = 300ms;
  auto ext = platform::ext::make_updater_extension(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve_it();
    auto a = check(*ext);
    // For an expected null, ok must be true as well: an error would also carry a value, but a
    // text.
    if (!c.error) {
      EXPECT_TRUE(a->ok && a->value.is_null()) << a->value;
      continue;
    }
    ASSERT_FALSE(a->ok) << a->value;
    EXPECT_NE(a->value.get<std::string>().find(c.error), std::string::npos) << a->value;
  }
  // Nobody listens: refused the same way.
  server.stop();
  auto down = check(*ext);
  EXPECT_FALSE(down->ok);
  EXPECT_NE(down->value.get<std::string>().find("the update check failed"), std::string::npos);
}

TEST_F(UpdaterTest, TheManifestHasTheSizeCapOfThePagesRequests) {
  // Default limits: 16 MiB of manifest is read, a byte more is refused.
  auto ext = platform::ext::make_updater_extension(
      {.endpoint = server.url(kManifestPath), .public_key = keys.setting(), .executable = exe});
  Json m = manifest("0.5.0", server.url(kReleasePath), "s");
  // 16 << 20 is 16777216, the number in the expected error text.
  const std::size_t cap = 16u << 20;
  // With empty notes, the dump's size is the length of everything else, quotes included. An 'n'
  // needs no escaping and adds exactly one byte, so the fill in the next step brings the body to
  // the cap exactly.
  m["notes"] = "";
  m["notes"] = std::string(cap - m.dump().size(), 'n');
  serve(kManifestPath, m.dump());
  auto at_cap = check(*ext);
  ASSERT_TRUE(at_cap->ok && at_cap->value.is_object()) << at_cap->value.dump().substr(0, 200);
  EXPECT_EQ(at_cap->value["version"], "0.5.0");

  // One more byte makes 16777217, the smallest size that is refused.
  m["notes"] = m["notes"].get<std::string>() + "n";
  serve(kManifestPath, m.dump());
  auto over = check(*ext);
  ASSERT_FALSE(over->ok);
  EXPECT_NE(over->value.get<std::string>().find("exceeds the limit of 16777216 bytes"),
            std::string::npos)
      << over->value;
}

TEST_F(UpdaterTest, RefusedDownloadsLeaveTheExecutableAsItWasAndNoTemporaryFile) {
  // A valid key pair whose public half is not in the options.
  MinisignKeys other(tmp.path(), "other");
  const std::string release = "#!/bin/sh\necho new version\n";
  const std::string good = signature_of(release, keys);
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::function<void()> publish_it;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"tampered after signing",
       [&] {
         std::string changed = release;
         // The last byte is the newline, so size() - 2 is the final 'n' of "version". The length
         // stays the same, which leaves the signature as the one thing that can reveal the change.
         changed[changed.size() - 2] = '!';
         publish("0.5.0", changed, good);
       },
       "the update was refused: the signature does not match the file"},
      {"signed with another key", [&] { publish("0.5.0", release, signature_of(release, other)); },
       "the update was refused: the signature was made with key"},
      {"signed in the legacy mode",
       [&] { publish("0.5.0", release, signature_of(release, keys, /*legacy=*/true)); },
       "the update was refused: legacy"},
      {"trusted comment altered",
       [&] {
         std::string sig = good;
         auto at = sig.find("trusted comment: release");
         ASSERT_NE(at, std::string::npos) << sig;
         // 24 is the length of the text searched for. The release and the signature over it are
         // unchanged, so the refusal has to come from the second signature, the one that covers
         // the trusted comment.
         sig.replace(at, 24, "trusted comment: released");
         publish("0.5.0", release, sig);
       },
       "the update was refused: the trusted comment's signature does not verify"},
      {"over the size cap",
       [&] {
         // Correctly signed, so the size is the only ground for refusing it: the script plus 65536
         // more bytes is over the cap by the script's length.
         const std::string big = release + std::string(kDownloadCap, '#');
         publish("0.5.0", big, signature_of(big, keys));
       },
       "exceeds the limit of 65536 bytes"},
      {"not served",
       [&] {
         publish("0.5.0", release, good);
         // Must come after publish, which sets the same path to a good answer. The check still
         // finds a valid offer and the install is what meets the 404.
         serve(kReleasePath, "gone", 404);
       },
       "the update download answered HTTP 404"},
      {"redirected to another origin",
       [&] {
         publish("0.5.0", release, good);
         // Replaces the route that publish has just set, so the manifest stays good and the
         // redirect happens during the download.
         server.route(kReleasePath, [port](const auto& c, const auto&) {
           c.send(response(302, "", "Location: http://localhost:" + port + kReleasePath + "\r\n"));
         });
       },
       "redirected away from http://127.0.0.1:"},
      {"a signature that is not one", [&] { publish("0.5.0", release, "untrusted comment: x\n"); },
       "the update was refused: the signature is not a minisign signature"},
  };
  auto ext = platform::ext::make_updater_extension(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish_it();
    // Each case gets a new offer from one shared extension, so this also shows that a refused
    // install does not block the next one.
    auto rid = offered_rid(*ext);
    auto a = install(*ext, rid);
    ASSERT_FALSE(a->ok) << a->value;
    EXPECT_NE(a->value.get<std::string>().find(c.error), std::string::npos) << a->value;
    expect_executable_untouched();
  }
  // An id that no check here has handed out. The error names the id, and the folder must stay as
  // it was.
  auto unknown = install(*ext, 4000);
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(unknown->value, "resource id 4000 is invalid");
  expect_executable_untouched();
}

// Signed by the right key, and still no program that this machine would start.
TEST_F(UpdaterTest, ASignedFileThatIsNotAProgramForThisMachineIsRefusedBeforeTheRename) {
  const std::string program = this_machine_program();
  // Overwrites bytes in a copy without changing its length, so each case differs from a working
  // program in one header field.
  auto patched = [&](std::size_t at, std::string bytes) {
    std::string out = program;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  // Another machine, in the file's own (little-endian) order: AArch64 on x86-64, else x86-64.
  const std::uint16_t other =
      static_cast<unsigned char>(program[offsetof(Elf64_Ehdr, e_machine)]) == EM_X86_64 ? EM_AARCH64
                                                                                        : EM_X86_64;
  // The low byte comes first: on x86-64 the other machine is EM_AARCH64, 183, written as B7 00.
  const std::string other_machine{char(other & 0xff), char(other >> 8)};
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The object file's type is built with an explicit length of 2, since a plain C string would
  // stop at its zero byte. The cut case keeps 40 of the 64 bytes of an ELF header, so the magic is
  // right and the header is incomplete.
  const Case cases[] = {
      {"a script", "#!/bin/sh\necho new version\n",
       "the update was refused: it is not a program for this machine (not an ELF file)"},
      {"another machine", patched(offsetof(Elf64_Ehdr, e_machine), other_machine),
       "the update was refused: it is not a program for this machine (ELF machine "},
      {"32-bit", patched(EI_CLASS, std::string(1, ELFCLASS32)), ", class 1, "},
      {"the other byte order", patched(EI_DATA, std::string(1, ELFDATA2MSB)), ", byte order 2;"},
      {"an object file", patched(offsetof(Elf64_Ehdr, e_type), std::string("\x01\x00", 2)),
       "the update was refused: it is not an executable (ELF type 1)"},
      {"a header cut short", program.substr(0, 40),
       "the update was refused: its ELF header is cut short"},
  };
  auto ext = platform::ext::make_updater_extension(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signs exactly the patched bytes with the right key, so the signature passes and the program
    // check has to do the refusing.
    publish("0.5.0", c.bytes, signature_of(c.bytes, keys));
    auto a = install(*ext, offered_rid(*ext));
    EXPECT_FALSE(a->ok) << a->value;
    // Uses dump() because it also works on the null that a wrongly accepted install answers;
    // reading that as a string would throw.
    EXPECT_NE(a->value.dump().find(c.error), std::string::npos) << a->value;
    expect_executable_untouched();
  }
}

// The page offers "Update and restart" again when a check ends during a download: a second
// click asks for the same release, or a newer one, while the first download runs.
TEST_F(UpdaterTest, ACallDuringAnInstallJoinsItsReleaseOrFollowsWithAnother) {
  const std::string first = this_machine_program();
  // Bytes after the parts that the ELF headers describe do not stop a program from starting, but
  // they change the contents and with them the signature.
  const std::string newer = first + std::string(16, '\0');  // still a program, another file
  Gate gate;
  serve(kManifestPath,
        manifest("0.5.0", server.url(kReleasePath), signature_of(first, keys)).dump());
  // Holds the response back until the gate opens, which keeps the first install running for as
  // long as the test needs. gate and first are captured by reference and must outlive the
  // requests.
  server.route(kReleasePath, [&](const auto& c, const auto&) {
    gate.wait();
    c.send(response(200, first));
  });
  auto ext = platform::ext::make_updater_extension(options());
  // Two checks of one release give two ids, so the join asserted below cannot rest on equal ids;
  // it has to recognise the release.
  const Json rid1 = offered_rid(*ext), rid2 = offered_rid(*ext);
  ASSERT_NE(rid1, rid2);

  auto count = [&](const char* path) {
    // Takes one copy of the request list, so both iterators belong to the same container while the
    // server goes on recording.
    const auto seen = server.requests();
    return std::count_if(seen.begin(), seen.end(), [&](const auto& r) { return r.path == path; });
  };
  auto a1 = ext_test::invoke(*ext, app, "download_and_install", {{"rid", rid1}});
  // Waits until the server has seen the download request. Without this, the second call might come
  // before the first install is really under way.
  ASSERT_TRUE(app.drain_until([&] { return count(kReleasePath) == 1; }));
  auto a2 = ext_test::invoke(*ext, app, "download_and_install", {{"rid", rid2}});
  // Nothing signals that a call is still waiting, so the queue runs for a while to give a wrong
  // early answer time to appear.
  app.drain_for(200ms);
  EXPECT_FALSE(a2->done) << "the second call ended while the first download ran: " << a2->value;

  const char* kNewerPath = "/desktop/releases/velmor-0.5.1-linux-x86_64";
  // Only the manifest changes. The gated route stays in place, so the first download goes on while
  // the new check offers 0.5.1.
  serve(kManifestPath, manifest("0.5.1", server.url(kNewerPath), signature_of(newer, keys)).dump());
  serve(kNewerPath, newer);
  auto a3 = ext_test::invoke(*ext, app, "download_and_install", {{"rid", offered_rid(*ext)}});
  app.drain_for(200ms);
  EXPECT_FALSE(a3->done) << a3->value;
  // The check that produced the third id asks only for the manifest, so a request for this path
  // could come only from an install that started too early.
  EXPECT_EQ(count(kNewerPath), 0) << "the newer release started beside the running install";

  gate.open();
  await(a1);
  await(a2);
  await(a3);
  EXPECT_TRUE(a1->ok) << a1->value;
  EXPECT_TRUE(a2->ok) << a2->value;
  EXPECT_TRUE(a3->ok) << a3->value;
  EXPECT_EQ(count(kReleasePath), 1);  // joined, not downloaded twice
  EXPECT_EQ(count(kNewerPath), 1);
  // The newer release has to be installed last: had the order been reversed, the file would hold
  // the older bytes although all three calls succeeded.
  EXPECT_TRUE(read_file(exe) == newer) << "the executable is not the newer release";
  EXPECT_EQ(names_in(bin), std::set<std::string>{"velmor"});
}

// What an ended process left goes at the next start: only files of ours, and never the one
// that another instance's download is still writing.
TEST_F(UpdaterTest, AtStartTheTemporaryFilesOfEndedInstallsAreRemovedAndNothingElse) {
  // Another instance, downloading now.
  Gate gate;
  const std::string release = this_machine_program();
  serve(kManifestPath,
        manifest("0.5.0", server.url(kReleasePath), signature_of(release, keys)).dump());
  server.route(kReleasePath, [&](const auto& c, const auto&) {
    gate.wait();
    c.send(response(200, release));
  });
  auto running = platform::ext::make_updater_extension(options());
  auto download =
      ext_test::invoke(*running, app, "download_and_install", {{"rid", offered_rid(*running)}});
  // Two names mean the executable and the temporary file. That file exists while the response is
  // still held back, so its name can be recorded before the second instance starts.
  ASSERT_TRUE(app.drain_until([&] { return names_in(bin).size() == 2; }));
  std::set<std::string> kept = names_in(bin);  // the executable and the running download's file

  const fs::path elsewhere = tmp.path() / "elsewhere";
  write_file(elsewhere, "not ours");
  // Both names have the full form: a dot, the executable's name, ".update-" and six letters or
  // digits. These are the two that must go.
  for (const char* name : {".velmor.update-Ab12Cd", ".velmor.update-000000"})
    write_file(bin / name, "left by a crash");
  // Each name misses that form in one way: four characters, seven, a '!' among the six, another
  // program's name, no leading dot.
  for (const char* name : {".velmor.update-Ab12", ".velmor.update-Ab12Cd7", ".velmor.update-Ab12C!",
                           ".other.update-Ab12Cd", "velmor.update-Ab12Cd"}) {
    write_file(bin / name, "not one of ours");
    kept.insert(name);
  }
  // The names of this folder and the link fit the form, so their kind alone must keep them.
  // Reading `elsewhere` afterwards shows that the link's target was not touched either.
  fs::create_directory(bin / ".velmor.update-Dir001");
  fs::create_symlink(elsewhere, bin / ".velmor.update-Lnk001");
  kept.insert({".velmor.update-Dir001", ".velmor.update-Lnk001"});
  // Giving a file to another user takes root, so the ownership case runs only then.
  if (::geteuid() == 0) {  // a file of another user, where the test may make one
    write_file(bin / ".velmor.update-Uid001", "another user's");
    ASSERT_EQ(::chown((bin / ".velmor.update-Uid001").c_str(), 4321, 4321), 0);
    kept.insert(".velmor.update-Uid001");
  }

  auto starting = platform::ext::make_updater_extension(options());
  // The clean-up happens in init, so the listing is compared after it. The running download's file
  // has a matching name and must still be there.
  ASSERT_TRUE(starting->init(app));
  EXPECT_EQ(names_in(bin), kept);
  EXPECT_EQ(read_file(elsewhere), "not ours");

  // The other instance's install still completes.
  gate.open();
  // The install can complete only if its temporary file survived the other instance's start.
  await(download);
  EXPECT_TRUE(download->ok) << download->value;
  EXPECT_TRUE(read_file(exe) == release) << "the executable is not the release";
}

// A system-wide install: each check's offer says that it cannot be installed here, and why.
TEST_F(UpdaterTest, AFolderThatCannotBeWrittenIsNamedByTheOfferAndFailsBeforeTheDownload) {
  const std::string release = this_machine_program();
  publish("0.5.0", release, signature_of(release, keys));
  auto ext = platform::ext::make_updater_extension(options());
  // Built once and compared in full with both the offer's field and the install's error, so the
  // two have to give the same text.
  const std::string why = "cannot write to the folder of the executable (" + bin.string() +
                          "): " + std::strerror(EACCES);
  {
    // Read-only for its owner, and the test may not bypass that (root included).
    fs::permissions(bin, fs::perms(0555));
    // Lives in the inner block, so the capability returns at the block's end, before the folder is
    // made writable again.
    WithoutDacOverride no_override;
    const fs::path probe = bin / "probe";
    // Proves the precondition: if the folder still took new files, the expectations below would
    // fail for a reason unrelated to the updater.
    int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_LT(fd, 0) << "the folder still takes new files";
    ASSERT_EQ(errno, EACCES);

    auto offer = check(*ext);
    ASSERT_TRUE(offer->ok && offer->value.is_object()) << offer->value;
    EXPECT_EQ(offer->value["version"], "0.5.0");
    // The offer is still made, with its version, and the reason is added to it, so the obstacle is
    // known before any install is tried.
    EXPECT_EQ(offer->value["cannotInstall"], why);
    auto a = install(*ext, offer->value["rid"]);
    ASSERT_FALSE(a->ok);
    EXPECT_EQ(a->value, why);
  }
  fs::permissions(bin, fs::perms(0755));
  expect_executable_untouched();
  // The unwritable folder must be found before the transfer, so the release path may not appear
  // among the requests at all.
  for (const auto& r : server.requests()) EXPECT_NE(r.path, kReleasePath);  // nothing downloaded
}

TEST_F(UpdaterTest, AnInstallReplacesTheExecutableAndTheRestartRunsTheNewFile) {
  const std::string release = this_machine_program();
  publish("0.5.0", release, signature_of(release, keys));
  auto ext = platform::ext::make_updater_extension(options());
  auto offer = check(*ext);
  ASSERT_TRUE(offer->ok && offer->value.is_object()) << offer->value;
  EXPECT_FALSE(offer->value.contains("cannotInstall")) << offer->value;
  auto a = install(*ext, offer->value["rid"]);
  ASSERT_TRUE(a->ok) << a->value;
  EXPECT_TRUE(a->value.is_null());
  EXPECT_TRUE(read_file(exe) == release) << "the executable is not the release";
  // The new file must carry the old one's mode; without the execute bits the restart could not
  // start it.
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
  EXPECT_EQ(names_in(bin), std::set<std::string>{"velmor"});

  // The restart, in a child whose output we read: it starts the file now at the path.
  // Anything but the file at that path is refused rather than run (a wrong path could start
  // this test program again).
  auto restart = platform::ext::make_process_extension(
      {.executable = exe,
       .exec = [&](const std::string& path, const std::vector<std::string>& argv) {
         return path == exe.string() ? platform::ext::exec_program(path, argv) : EPERM;
       }});
  // Both ends close on exec, but the copy that dup2 puts on standard output does not carry the
  // flag. The new program thus holds a single writing end, and the reader sees the end when it
  // exits.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must not return into the test framework. A successful restart replaces it, and a
  // failed one leaves through _exit, which skips the exit handlers and buffered output copied from
  // the parent.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    // The handlers do nothing, since nobody in the child waits for an answer; they are set so that
    // the command has something to call if the exec fails.
    platform::InvokeRequest req;
    req.resolve = [](Json) {};
    req.reject = [](Json) {};
    restart->invoke(app, "restart", req);
    ::_exit(127);  // the exec failed
  }
  ::close(out[1]);
  // The parent has closed its own writing end by now; with that still open, the read loop would
  // not reach the end.
  std::string printed;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    printed.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  // Waiting comes after reading to the end, so the child cannot block on a full pipe while the
  // parent waits for it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The installed program prints its arguments and a newline, so a lone newline shows both that
  // the new file ran and that it got no arguments. The old script would have printed "old
  // version".
  EXPECT_EQ(printed, "\n") << "not the new file, or not without arguments";
}

}  // namespace
