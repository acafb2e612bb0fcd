// TLS verification of the pages' fetch and of the updater against a real https server on
// 127.0.0.1: a certificate that the client does not trust ends the request with a TLS error in the
// handshake, before any request is sent, so no answer reaches the page and no download the disk;
// the same server, with the test's certificate authority given to the client, is reached.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>

#include "ext_harness.h"
#include "local_tls_server.h"
#include "minisign_keys.h"
#include "platform/ext/http.h"
#include "platform/ext/updater.h"

namespace {

using ext_test::Answer;
using ext_test::read_file;
using platform::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kManifestPath = "/desktop/releases/latest.json";
constexpr const char* kReleasePath = "/desktop/releases/velmor-linux-x86_64";

std::string response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// What a request refused for its certificate says (libcurl's words for it).
void expect_certificate_refused(const Answer& a) {
  EXPECT_FALSE(a.ok);
  ASSERT_TRUE(a.value.is_string()) << a.value;
  EXPECT_NE(a.value.get<std::string>().find("SSL certificate problem"), std::string::npos)
      << a.value;
}

class TlsTest : public ::testing::Test {
 protected:
  ext_test::TempDir tmp;
  ext_test::App app{tmp.path()};
  ext_test::TestCertificateAuthority ours{"Velmor test CA"};
  ext_test::TestCertificateAuthority stranger{"Another test CA"};  // never given to the client
  const fs::path ca_file = tmp.path() / "test-ca.pem";
  ext_test::LocalTlsServer server{ours.issue_for_loopback()};

  void SetUp() override { ours.write_certificate(ca_file); }

  std::shared_ptr<Answer> await(std::shared_ptr<Answer> a) {
    EXPECT_TRUE(app.drain_until([&] { return a->done; }, 20s));
    return a;
  }
};

TEST_F(TlsTest, APageFetchReachesOnlyAServerWhoseCertificateItTrusts) {
  const std::string body = R"({"email":"rider@velmor.test"})";
  server.route("/api/v1/me", response(body));
  const Json scope = Json::array({{{"url", server.origin() + "/**"}}});
  auto fetch = [&](std::string ca) {
    platform::ext::HttpOptions options;
    options.test_ca_file = std::move(ca);
    auto ext = platform::ext::make_http_extension(std::move(options));
    return *await(ext_test::invoke(*ext, app, "fetch",
                                   {{"url", server.url("/api/v1/me")}, {"send", true}}, scope));
  };

  expect_certificate_refused(fetch(""));
  EXPECT_TRUE(server.paths().empty()) << "a request was sent past the handshake";

  Answer trusted = fetch(ca_file.string());
  ASSERT_TRUE(trusted.ok) << trusted.value;
  EXPECT_EQ(trusted.value["status"], 200);
  EXPECT_EQ(trusted.value["body"], ext_test::base64_of(body));
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/api/v1/me"});
}

TEST_F(TlsTest, AnUpdateComesOnlyFromAServerWhoseCertificateItTrusts) {
  const fs::path bin = tmp.path() / "bin";
  const fs::path exe = bin / "velmor";
  const std::string original = "#!/bin/sh\necho old version\n";
  fs::create_directory(bin);
  write_file(exe, original);
  fs::permissions(exe, fs::perms(0755));
  auto untouched = [&] {
    EXPECT_TRUE(read_file(exe) == original) << "the executable was replaced";
    EXPECT_EQ(names_in(bin), std::set<std::string>{"velmor"}) << "a temporary file was left";
  };

  ext_test::MinisignKeys keys{tmp.path(), "release"};
  const std::string program = read_file("/bin/echo");
  write_file(tmp.path() / "to-sign", program);
  const Json manifest = {
      {"version", "9.0.0"},
      {"notes", ""},
      {"pub_date", "2026-11-02T10:00:00Z"},
      {"platforms",
       {{std::string(platform::ext::update_platform()),
         {{"url", server.url(kReleasePath)}, {"signature", keys.sign(tmp.path() / "to-sign")}}}}}};
  server.route(kManifestPath, response(manifest.dump()));
  server.route(kReleasePath, response(program));
  auto updater = [&](std::string ca) {
    return platform::ext::make_updater_extension(
        {.endpoint = server.url(kManifestPath),
         .public_key = keys.setting(),
         .executable = exe,
         .limits = {.connect_timeout = 5s, .manifest_timeout = 5s, .download_timeout = 10s},
         .test_ca_file = std::move(ca)});
  };

  // The manifest from a server that the updater does not trust.
  auto stranger_check = await(ext_test::invoke(*updater(""), app, "check"));
  expect_certificate_refused(*stranger_check);
  EXPECT_TRUE(server.paths().empty()) << "a request was sent past the handshake";

  // Trusted, the server offers the release; then, for the download, it shows a certificate of
  // another authority, as a server in the way would: refused, and nothing lands on the disk.
  auto ext = updater(ca_file.string());
  auto offer = await(ext_test::invoke(*ext, app, "check"));
  ASSERT_TRUE(offer->ok && offer->value.is_object()) << offer->value;
  server.use(stranger.issue_for_loopback());
  auto refused =
      await(ext_test::invoke(*ext, app, "download_and_install", {{"rid", offer->value["rid"]}}));
  expect_certificate_refused(*refused);
  untouched();
  EXPECT_EQ(server.paths(), std::vector<std::string>{kManifestPath});

  server.use(ours.issue_for_loopback());
  auto installed =
      await(ext_test::invoke(*ext, app, "download_and_install", {{"rid", offer->value["rid"]}}));
  ASSERT_TRUE(installed->ok) << installed->value;
  EXPECT_TRUE(read_file(exe) == program) << "the release was not installed";
}

}  // namespace
