// Page fetches against a real HTTP server on 127.0.0.1: head before body, cancel, time-outs,
// redirects in and out of scope, the body cap, the scope and method checks before anything is
// sent, what an error quotes of an address, and the answers no page reads being dropped.
#include "platform/ext/http.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "ext_harness.h"
#include "local_http_server.h"
#include "platform/log_value.h"

namespace {

using ext_test::Answer;
using ext_test::LocalHttpServer;
using platform::Json;
using namespace std::chrono_literals;

std::string unbase64(const std::string& in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string response(int status, const std::string& reason, const std::string& body,
                     const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
         body;
}

class HttpTest : public ::testing::Test {
 protected:
  ext_test::TempDir tmp;
  ext_test::App app{tmp.path()};
  LocalHttpServer server;

  std::unique_ptr<platform::Extension> make(platform::ext::HttpOptions o = {}) {
    if (!o.extra_allowed_origin) o.extra_allowed_origin = server.origin();
    return platform::ext::make_http_extension(std::move(o));
  }

  // fetch + fetch_send; returns the send's answer once it has come.
  std::shared_ptr<Answer> send(platform::Extension& ext, Json args, Json scope = Json::array()) {
    auto created = ext_test::invoke(ext, app, "fetch", std::move(args), std::move(scope));
    EXPECT_TRUE(created->done && created->ok) << created->value;
    if (!created->ok) return created;
    auto sent = ext_test::invoke(ext, app, "fetch_send", {{"rid", created->value}});
    EXPECT_TRUE(app.drain_until([&] { return sent->done; }));
    return sent;
  }

  std::shared_ptr<Answer> read_body(platform::Extension& ext, const Json& rid) {
    return ext_test::invoke(ext, app, "fetch_read_body", {{"rid", rid}});
  }

  // The body as the page gets it: from the send's answer when it came with the head, else read.
  std::shared_ptr<Answer> body_of(platform::Extension& ext, const Answer& head) {
    if (head.value.contains("body")) {
      auto early = std::make_shared<Answer>();
      *early = {.done = true, .ok = true, .value = head.value["body"]};
      return early;
    }
    auto body = read_body(ext, head.value["rid"]);
    EXPECT_TRUE(app.drain_until([&] { return body->done; }));
    return body;
  }
};

TEST_F(HttpTest, HeadArrivesBeforeTheBodyAndTheRequestGoesOutAsAsked) {
  ext_test::Gate rest_of_body;
  server.route("/api/v1/refresh", [&](const auto& c, const auto&) {
    c.send("HTTP/1.1 201 Created\r\nContent-Length: 10\r\nX-Test: one\r\nX-Test: two\r\n\r\nhello");
    rest_of_body.wait();
    c.send("world");
  });
  auto ext = make();
  auto head =
      send(*ext, {{"method", "post"},
                  {"url", server.url("/api/v1/refresh")},
                  {"headers", Json::array({Json::array({"Authorization", "Bearer t"}),
                                           Json::array({"Content-Type", "application/json"})})},
                  {"body", R"({"refreshToken":"r"})"}});
  ASSERT_TRUE(head->ok) << head->value;
  EXPECT_EQ(head->value["status"], 201);
  EXPECT_EQ(head->value["statusText"], "Created");
  EXPECT_EQ(head->value["url"], server.url("/api/v1/refresh"));
  EXPECT_EQ(head->value["headers"],
            Json::parse(R"([["Content-Length","10"],["X-Test","one"],["X-Test","two"]])"));

  auto body = read_body(*ext, head->value["rid"]);
  app.drain_for(50ms);
  EXPECT_FALSE(body->done);  // the server has not finished the body yet
  rest_of_body.open();
  ASSERT_TRUE(app.drain_until([&] { return body->done; }));
  ASSERT_TRUE(body->ok) << body->value;
  EXPECT_EQ(unbase64(body->value.get<std::string>()), "helloworld");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"refreshToken":"r"})");
  EXPECT_NE(seen[0].head.find("\r\nAuthorization: Bearer t\r\n"), std::string::npos);
  // The id is gone once its body was read.
  EXPECT_FALSE(ext_test::call(*ext, app, "fetch_read_body", {{"rid", head->value["rid"]}}).ok);
}

TEST_F(HttpTest, ABodyThatCameWithItsHeadIsAnsweredWithTheHead) {
  server.route("/api/v1/ride-stream", [](const auto& c, const auto&) {
    c.send(response(200, "OK", R"({"active":true})"));
  });
  auto ext = make();
  auto head = send(*ext, {{"url", server.url("/api/v1/ride-stream")}});
  ASSERT_TRUE(head->ok) << head->value;
  EXPECT_EQ(head->value["status"], 200);
  ASSERT_TRUE(head->value.contains("body")) << head->value;
  EXPECT_EQ(unbase64(head->value["body"].get<std::string>()), R"({"active":true})");
  // Nothing is left to read, and a late cancel of the id is no error.
  EXPECT_FALSE(read_body(*ext, head->value["rid"])->ok);
  EXPECT_TRUE(ext_test::call(*ext, app, "fetch_cancel_body", {{"rid", head->value["rid"]}}).ok);
}

TEST_F(HttpTest, OutOfScopeUrlsAreRefusedBeforeAnythingIsSent) {
  auto ext = platform::ext::make_http_extension();  // no extra origin: only the granted scope
  const Json scope = Json::array({{{"url", "https://api.velmor.app/**"}}});
  for (const std::string& url :
       {server.url("/api/v1/me"), std::string("http://api.velmor.app/api/v1/me"),
        std::string("https://api.velmor.app@127.0.0.1:1/"),
        std::string("https://api.velmor.app.127.0.0.1.example/"),
        std::string("file:///etc/passwd")}) {
    auto a = ext_test::invoke(*ext, app, "fetch", {{"url", url}}, scope);
    ASSERT_TRUE(a->done);
    EXPECT_FALSE(a->ok) << url;
    EXPECT_EQ(a->value, "url not allowed on the configured scope: " + url);
  }
  // The granted scope of the bridge admits the server when it names it.
  server.route("/x", [](const auto& c, const auto&) { c.send(response(200, "OK", "x")); });
  auto in =
      send(*ext, {{"url", server.url("/x")}}, Json::array({{{"url", server.origin() + "/**"}}}));
  EXPECT_TRUE(in->ok) << in->value;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpTest, RedirectsAreFollowedInsideTheScopeAndRefusedOutsideIt) {
  LocalHttpServer outside;
  outside.route("/steal", [](const auto& c, const auto&) { c.send(response(200, "OK", "x")); });
  server.route("/in", [](const auto& c, const auto&) {
    c.send(response(303, "See Other", "", "Location: /final?x=1\r\n"));
  });
  server.route("/final", [](const auto& c, const auto&) { c.send(response(200, "OK", "done")); });
  server.route("/out", [&](const auto& c, const auto&) {
    c.send(response(302, "Found", "", "Location: " + outside.url("/steal") + "\r\n"));
  });
  auto ext = make();

  auto in = send(*ext, {{"method", "POST"}, {"url", server.url("/in")}, {"body", "b"}});
  ASSERT_TRUE(in->ok) << in->value;
  EXPECT_EQ(in->value["status"], 200);
  EXPECT_EQ(in->value["url"], server.url("/final?x=1"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");  // 303 turns the POST into a GET without body
  EXPECT_EQ(seen[1].body, "");

  auto out = send(*ext, {{"url", server.url("/out")}});
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->value, "url not allowed on the configured scope: " + outside.url("/steal"));
  EXPECT_TRUE(outside.requests().empty());
}

TEST_F(HttpTest, CredentialsStayWithTheirOriginAcrossRedirects) {
  LocalHttpServer other;
  other.route("/land", [](const auto& c, const auto&) { c.send(response(200, "OK", "x")); });
  server.route("/same", [](const auto& c, const auto&) {
    c.send(response(307, "Temporary Redirect", "", "Location: /here\r\n"));
  });
  server.route("/here", [](const auto& c, const auto&) { c.send(response(200, "OK", "x")); });
  server.route("/away", [&](const auto& c, const auto&) {
    c.send(response(307, "Temporary Redirect", "", "Location: " + other.url("/land") + "\r\n"));
  });
  auto ext = make();
  // (A page cannot set Cookie at all: it is a forbidden request header.)
  const Json headers = Json::array(
      {Json::array({"Authorization", "Bearer t"}), Json::array({"X-Client", "desktop"})});
  auto lower_head = [](std::string head) {
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head;
  };

  ASSERT_TRUE(send(*ext, {{"url", server.url("/same")}, {"headers", headers}})->ok);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(lower_head(seen[1].head).find("\r\nauthorization: bearer t\r\n"), std::string::npos);

  auto away = send(*ext, {{"url", server.url("/away")}, {"headers", headers}},
                   Json::array({{{"url", other.origin() + "/**"}}}));
  ASSERT_TRUE(away->ok) << away->value;
  auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  const std::string head = lower_head(landed[0].head);
  EXPECT_EQ(head.find("authorization:"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nx-client: desktop\r\n"), std::string::npos) << head;
}

TEST_F(HttpTest, CancelMidBodyRejectsTheReadAndClosesTheConnection) {
  std::atomic<bool> client_closed{false};
  server.route("/stream", [&](const auto& c, const auto&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial");
    client_closed = c.wait_closed();
  });
  auto ext = make();
  auto head = send(*ext, {{"url", server.url("/stream")}});
  ASSERT_TRUE(head->ok) << head->value;
  auto body = read_body(*ext, head->value["rid"]);
  app.drain_for(20ms);
  ASSERT_FALSE(body->done);
  auto cancel = ext_test::call(*ext, app, "fetch_cancel_body", {{"rid", head->value["rid"]}});
  EXPECT_TRUE(cancel.ok);
  ASSERT_TRUE(body->done);
  EXPECT_FALSE(body->ok);
  EXPECT_EQ(body->value, "Request cancelled");
  for (int i = 0; i < 500 && !client_closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(client_closed);
  app.drain_for(20ms);  // a late worker event for the cancelled id changes nothing
}

TEST_F(HttpTest, CancelBeforeTheHeadRejectsTheSend) {
  server.route("/never", [](const auto& c, const auto&) { c.wait_closed(); });
  auto ext = make();
  auto created = ext_test::call(*ext, app, "fetch", {{"url", server.url("/never")}});
  auto sent = ext_test::invoke(*ext, app, "fetch_send", {{"rid", created.value}});
  for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ext_test::call(*ext, app, "fetch_cancel", {{"rid", created.value}}).ok);
  ASSERT_TRUE(sent->done);
  EXPECT_EQ(sent->value, "Request cancelled");
}

TEST_F(HttpTest, OneCallMakesAndSendsARequestThatItsTagCancels) {
  server.route("/api/v1/ride-stream", [](const auto& c, const auto&) {
    c.send(response(200, "OK", R"({"active":true})"));
  });
  server.route("/never", [](const auto& c, const auto&) { c.wait_closed(); });
  auto ext = make();
  auto at_once = ext_test::invoke(
      *ext, app, "fetch", {{"url", server.url("/api/v1/ride-stream")}, {"send", true}, {"tag", 1}});
  ASSERT_TRUE(app.drain_until([&] { return at_once->done; }));
  ASSERT_TRUE(at_once->ok) << at_once->value;
  EXPECT_EQ(at_once->value["status"], 200);
  EXPECT_EQ(unbase64(at_once->value["body"].get<std::string>()), R"({"active":true})");

  // Two hung requests of the page under one tag: the later one took the tag over, so a cancel by
  // the tag stops that one and leaves the other waiting.
  auto older = ext_test::invoke(*ext, app, "fetch",
                                {{"url", server.url("/never")}, {"send", true}, {"tag", 7}});
  auto newer = ext_test::invoke(*ext, app, "fetch",
                                {{"url", server.url("/never")}, {"send", true}, {"tag", 7}});
  for (int i = 0; i < 500 && server.requests().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  // Another page's cancel under the same tag reaches nothing of this one.
  EXPECT_TRUE(ext_test::call(*ext, app, "fetch_cancel", {{"tag", 7}}, "hud").ok);
  EXPECT_FALSE(newer->done);
  EXPECT_TRUE(ext_test::call(*ext, app, "fetch_cancel", {{"tag", 7}}).ok);
  ASSERT_TRUE(newer->done);
  EXPECT_EQ(newer->value, "Request cancelled");
  EXPECT_FALSE(older->done);
  EXPECT_EQ(platform::ext::http_entries_held(), 1u);
  // A tag no request holds is no error.
  EXPECT_TRUE(ext_test::call(*ext, app, "fetch_cancel", {{"tag", 99}}).ok);
  EXPECT_FALSE(older->done);

  for (const Json& bad : {Json{{"url", server.url("/")}, {"send", "yes"}},
                          Json{{"url", server.url("/")}, {"send", true}, {"tag", -1}},
                          Json{{"url", server.url("/")}, {"tag", "a"}}})
    EXPECT_FALSE(ext_test::call(*ext, app, "fetch", bad).ok) << bad;
  EXPECT_FALSE(ext_test::call(*ext, app, "fetch_cancel", {{"tag", 1.5}}).ok);
}

TEST_F(HttpTest, TimeOutsRejectTheWaitingCall) {
  server.route("/silent", [](const auto& c, const auto&) { c.wait_closed(); });
  server.route("/slow-body", [](const auto& c, const auto&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.wait_closed();
  });
  platform::ext::HttpOptions options;
  options.total_timeout = 300ms;
  auto ext = make(options);
  auto head = send(*ext, {{"url", server.url("/silent")}});
  EXPECT_FALSE(head->ok);
  EXPECT_NE(head->value.get<std::string>().find("timed out"), std::string::npos) << head->value;

  auto slow = send(*ext, {{"url", server.url("/slow-body")}});
  ASSERT_TRUE(slow->ok);
  auto body = read_body(*ext, slow->value["rid"]);
  ASSERT_TRUE(app.drain_until([&] { return body->done; }));
  EXPECT_FALSE(body->ok);
  EXPECT_NE(body->value.get<std::string>().find("timed out"), std::string::npos) << body->value;
}

TEST_F(HttpTest, BodiesOverTheCapAreRefused) {
  server.route("/sized", [](const auto& c, const auto& req) {
    std::size_t n = std::stoul(req.path.substr(req.path.find('=') + 1));
    c.send(response(200, "OK", std::string(n, 'z')));
  });
  platform::ext::HttpOptions options;
  options.body_cap = 1000;
  auto ext = make(options);
  for (auto [size, ok] : {std::pair{1000, true}, std::pair{1001, false}}) {
    auto head = send(*ext, {{"url", server.url("/sized?n=" + std::to_string(size))}});
    ASSERT_TRUE(head->ok);
    auto body = body_of(*ext, *head);
    EXPECT_EQ(body->ok, ok) << size;
    if (ok) {
      EXPECT_EQ(unbase64(body->value.get<std::string>()).size(), 1000u);
    } else {
      EXPECT_EQ(body->value, "response body exceeds the limit of 1000 bytes");
    }
  }
}

// A poll whose answer repeats a large member: the page names it with the digest of the value it
// holds, and gets the body without it as long as its bytes stay the same, whether the body came
// with the head or was read after it.
TEST_F(HttpTest, AMemberThePageHoldsIsLeftOutOfTheBodyWhileItsBytesStayTheSame) {
  std::string plan = R"({"points":[)" + std::string(200'000, ' ') + R"({"ele":480}]})";
  server.route("/api/v1/ride-stream", [&](const auto& c, const auto&) {
    c.send(response(200, "OK", R"({"active":true,"routePlan":)" + plan + "}"));
  });
  auto ext = make();
  auto poll = [&](Json known) {
    auto head = send(*ext, {{"url", server.url("/api/v1/ride-stream")},
                            {"reuse", {{"routePlan", std::move(known)}}}});
    EXPECT_TRUE(head->ok) << head->value;
    if (head->value.contains("body")) return head->value;
    auto body = read_body(*ext, head->value["rid"]);
    EXPECT_TRUE(app.drain_until([&] { return body->done; }));
    EXPECT_TRUE(body->ok) << body->value;
    return body->value;
  };

  Json first = poll(nullptr);
  ASSERT_TRUE(first["members"].contains("routePlan")) << first;
  const std::string digest = first["members"]["routePlan"];
  EXPECT_EQ(first["reused"], Json::array());
  EXPECT_EQ(Json::parse(unbase64(first["body"]))["routePlan"], Json::parse(plan));

  Json again = poll(digest);
  EXPECT_EQ(unbase64(again["body"]), R"({"active":true})");
  EXPECT_EQ(again["reused"], Json::array({"routePlan"}));
  EXPECT_EQ(again["members"]["routePlan"], digest);

  // Small enough to come with its head: the same answer there.
  plan = R"({"points":[{"ele":480}]})";
  Json small = poll(digest);
  EXPECT_EQ(small["reused"], Json::array());
  EXPECT_EQ(Json::parse(unbase64(small["body"]))["routePlan"], Json::parse(plan));
  Json held = poll(small["members"]["routePlan"]);
  EXPECT_EQ(unbase64(held["body"]), R"({"active":true})");

  // Without "reuse", the body is the text alone, as before.
  auto plain = send(*ext, {{"url", server.url("/api/v1/ride-stream")}});
  EXPECT_TRUE(plain->value["body"].is_string()) << plain->value;
  EXPECT_FALSE(plain->value.contains("members"));

  for (const Json& bad : {Json("routePlan"), Json{{"routePlan", 1}}, Json{{"", nullptr}},
                          Json{{"routePlan", std::string(65, 'a')}}}) {
    auto r = ext_test::call(*ext, app, "fetch",
                            {{"url", server.url("/api/v1/ride-stream")}, {"reuse", bad}});
    EXPECT_FALSE(r.ok) << bad;
  }
}

// An answer over the cap fails each time; standard error says so once per address until an
// answer of it fits, and leaves the query out.
TEST_F(HttpTest, AnAnswerOverTheCapIsSaidOnceUntilOneFits) {
  std::size_t size = 2000;
  server.route("/api/v1/ride-stream", [&](const auto& c, const auto&) {
    c.send(response(200, "OK", std::string(size, 'z')));
  });
  platform::ext::HttpOptions options;
  options.body_cap = 1000;
  auto ext = make(options);
  auto fetch_all = [&](int times) {
    for (int i = 0; i < times; ++i) {
      auto head = send(*ext, {{"url", server.url("/api/v1/ride-stream?secret=s3cr3t")}});
      ASSERT_TRUE(head->ok);
      (void)body_of(*ext, *head);
    }
  };
  auto said = [](const std::string& err) {
    std::size_t n = 0;
    for (std::size_t at = err.find("[http] "); at != std::string::npos;
         at = err.find("[http] ", at + 1))
      ++n;
    return n;
  };
  testing::internal::CaptureStderr();
  fetch_all(3);
  size = 10;
  fetch_all(1);
  size = 2000;
  fetch_all(2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said(err), 2u) << err;
  EXPECT_NE(err.find("/api/v1/ride-stream is over the limit of 1000 bytes"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
}

TEST_F(HttpTest, BadArgumentsAndIds) {
  auto ext = make();
  EXPECT_FALSE(ext_test::call(*ext, app, "fetch", Json::object()).ok);
  EXPECT_FALSE(
      ext_test::call(*ext, app, "fetch", {{"url", server.url("/")}, {"method", "G T"}}).ok);
  EXPECT_FALSE(ext_test::call(*ext, app, "fetch",
                              {{"url", server.url("/")},
                               {"headers", Json::array({Json::array({"X", "a\r\nB: c"})})}})
                   .ok);
  // Headers a page may not set are refused by name; the value is not echoed.
  for (const char* name : {"Host", "content-length", "Transfer-Encoding", "Connection"}) {
    auto a = ext_test::call(
        *ext, app, "fetch",
        {{"url", server.url("/")}, {"headers", Json::array({Json::array({name, "v-4711"})})}});
    EXPECT_EQ(a.value, std::string("invalid args `headers` for command `fetch`: the header `") +
                           name + "` may not be set by a page");
  }
  EXPECT_FALSE(ext_test::call(*ext, app, "fetch_send", {{"rid", 4242}}).ok);
  EXPECT_FALSE(ext_test::call(*ext, app, "fetch_read_body", {{"rid", 4242}}).ok);
  EXPECT_TRUE(ext_test::call(*ext, app, "fetch_cancel", {{"rid", 4242}}).ok);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, ForbiddenMethodsAreRefusedByNameBeforeAnythingIsSent) {
  server.route("/x", [](const auto& c, const auto&) { c.send(response(200, "OK", "x")); });
  auto ext = make();
  for (const char* method : {"CONNECT", "trace", "Track", "tRaCe"}) {
    auto a = ext_test::call(*ext, app, "fetch", {{"url", server.url("/x")}, {"method", method}});
    EXPECT_FALSE(a.ok) << method;
    EXPECT_EQ(a.value,
              "invalid args `method` for command `fetch`: CONNECT, TRACE and TRACK may not be sent "
              "by a page")
        << method;
  }
  EXPECT_TRUE(server.requests().empty());
  // Names that only look alike go out.
  for (const char* method : {"TRACES", "PATCH", "OPTIONS"}) {
    auto head = send(*ext, {{"url", server.url("/x")}, {"method", method}});
    EXPECT_TRUE(head->ok) << method << head->value;
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

// A refused address is quoted as errors and diagnostics quote outside values: cut to a bounded
// length with its full length named, its controls escaped.
TEST_F(HttpTest, ARefusalQuotesTheAddressBoundedAndInert) {
  const std::string huge = "https://elsewhere.example/" + std::string(1 << 20, 'a');
  const std::string location = "http://elsewhere.example/\x1b]0;owned\x07\x1b[2J";
  server.route("/hop", [&](const auto& c, const auto&) {
    c.send(response(302, "Found", "", "Location: " + location + "\r\n"));
  });
  auto ext = make();
  auto refused = ext_test::call(*ext, app, "fetch", {{"url", huge}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "url not allowed on the configured scope: " + platform::log_value(huge));
  EXPECT_LT(refused.value.get<std::string>().size(), 400u);

  auto hop = send(*ext, {{"url", server.url("/hop")}});
  EXPECT_FALSE(hop->ok);
  EXPECT_EQ(hop->value,
            "url not allowed on the configured scope: "
            "http://elsewhere.example/\\x1b]0;owned\\x07\\x1b[2J");
}

// A page that holds the most requests it may and makes one more loses its oldest idle one; when
// each of them has a call waiting, the new one is refused. A call on a dropped id says why.
TEST_F(HttpTest, APageHoldsAtMostItsShareOfRequests) {
  ext_test::Gate bodies;
  server.route("/error", [&](const auto& c, const auto&) {
    c.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\n");
    bodies.wait();
    c.send("oops!");
  });
  server.route("/silent", [](const auto& c, const auto&) { c.wait_closed(); });
  platform::ext::HttpOptions options;
  options.entries_per_page = 3;
  options.unread_limit = std::chrono::hours(1);
  auto ext = make(options);
  // fetch + fetch_send from the page of `label`; the send's answer.
  auto sent_from = [&](const std::string& label, const std::string& path) {
    auto created =
        ext_test::invoke(*ext, app, "fetch", {{"url", server.url(path)}}, Json::array(), label);
    EXPECT_TRUE(created->done);
    auto sent =
        ext_test::invoke(*ext, app, "fetch_send", {{"rid", created->value}}, Json::array(), label);
    return std::pair(created->value, sent);
  };
  auto head_from = [&](const std::string& label) {
    auto request = sent_from(label, "/error");
    auto sent = request.second;  // not a binding: clang 14 cannot capture one
    EXPECT_TRUE(app.drain_until([&] { return sent->done; }));
    EXPECT_EQ(sent->value["status"], 500) << sent->value;
    return request.first;
  };

  std::vector<Json> unread;
  for (int i = 0; i < 3; ++i) unread.push_back(head_from("settings"));
  const Json hud = head_from("hud");  // another page's share is its own
  EXPECT_EQ(platform::ext::http_entries_held(), 4u);
  const Json fourth = head_from("settings");
  EXPECT_EQ(platform::ext::http_entries_held(), 4u);
  auto late = ext_test::call(*ext, app, "fetch_read_body", {{"rid", unread[0]}});
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.value, "resource id " + unread[0].dump() +
                            " was dropped: the page left more than 3 answers unread");
  // The others are whole: their bodies come when they are read.
  auto body = read_body(*ext, fourth);
  bodies.open();
  ASSERT_TRUE(app.drain_until([&] { return body->done; }));
  EXPECT_EQ(unbase64(body->value.get<std::string>()), "oops!");
  EXPECT_TRUE(ext_test::call(*ext, app, "fetch_cancel_body", {{"rid", hud}}, "hud").ok);
  for (std::size_t i = 1; i < unread.size(); ++i)
    EXPECT_TRUE(ext_test::call(*ext, app, "fetch_cancel_body", {{"rid", unread[i]}}).ok);
  EXPECT_EQ(platform::ext::http_entries_held(), 0u);

  // Three sends that wait for a head: none of them is idle, so a fourth request is refused.
  std::vector<Json> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(sent_from("settings", "/silent").first);
  auto refused = ext_test::call(*ext, app, "fetch", {{"url", server.url("/silent")}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "too many requests of this page are open (3); read or cancel one first");
  EXPECT_TRUE(ext_test::call(*ext, app, "fetch_cancel", {{"rid", waiting[0]}}).ok);
  EXPECT_TRUE(ext_test::call(*ext, app, "fetch", {{"url", server.url("/silent")}}).ok);
}

// A request on which no call has waited for the unread limit is dropped, whether its head was
// answered or it was never sent; one whose body is being read stays.
TEST_F(HttpTest, ARequestNoCallWaitsOnIsDroppedAfterTheUnreadLimit) {
  ext_test::Gate bodies;
  server.route("/error", [&](const auto& c, const auto&) {
    c.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\n");
    bodies.wait();
    c.send("oops!");
  });
  platform::ext::HttpOptions options;
  // Long enough that the three requests are all made within it on a loaded machine (under the
  // sanitizers, in parallel with the rest of the suite).
  options.unread_limit = 1500ms;
  auto ext = make(options);
  const Json never_sent = ext_test::call(*ext, app, "fetch", {{"url", server.url("/error")}}).value;
  auto unread = send(*ext, {{"url", server.url("/error")}});
  auto read = send(*ext, {{"url", server.url("/error")}});
  ASSERT_TRUE(unread->ok && read->ok);
  auto body = read_body(*ext, read->value["rid"]);
  EXPECT_EQ(platform::ext::http_entries_held(), 3u);
  ASSERT_TRUE(app.drain_until([] { return platform::ext::http_entries_held() == 1; }));
  for (const Json& rid : {never_sent, unread->value["rid"]}) {
    auto late = ext_test::call(*ext, app, "fetch_send", {{"rid", rid}});
    EXPECT_EQ(late.value,
              "resource id " + rid.dump() + " was dropped: its answer was not read within 1500 ms");
  }
  app.drain_for(400ms);
  EXPECT_FALSE(body->done);
  bodies.open();
  ASSERT_TRUE(app.drain_until([&] { return body->done; }));
  EXPECT_EQ(unbase64(body->value.get<std::string>()), "oops!");
  EXPECT_EQ(platform::ext::http_entries_held(), 0u);
}

// Dropping a request whose body is still coming stops its transfer: the connection closes.
TEST_F(HttpTest, ADroppedRequestClosesItsConnection) {
  std::atomic<bool> client_closed{false};
  server.route("/stream", [&](const auto& c, const auto&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial");
    client_closed = c.wait_closed();
  });
  platform::ext::HttpOptions options;
  options.unread_limit = 100ms;
  auto ext = make(options);
  auto head = send(*ext, {{"url", server.url("/stream")}});
  ASSERT_TRUE(head->ok) << head->value;
  ASSERT_TRUE(app.drain_until([] { return platform::ext::http_entries_held() == 0; }));
  for (int i = 0; i < 500 && !client_closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(client_closed);
}

}  // namespace
