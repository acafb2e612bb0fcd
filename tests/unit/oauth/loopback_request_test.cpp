// The sign-in request as the receiver takes it apart: first line, target, query, pairs, decoding.
#include "oauth/loopback_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using velmor::oauth::parse_loopback_request;

// U+FFFD as UTF-8.
#define U_FFFD "\xEF\xBF\xBD"

// Runs one table of raw request strings through the parser, with no socket involved. Each row
// gives the whole request and the three values that must come out, and it is parsed on its own, so
// rows can be added or reordered freely.
TEST(LoopbackRequest, TakesTheTokensOutOfTheFirstLine) {
  struct Case {
    // Used only to label a failure, so the text should name the rule that the row pins down.
    const char* why;
    // A hex escape in a literal takes in every hex digit that follows it. The rows work because
    // each raw byte is followed by another backslash, a character such as "(" or "H", or the end
    // of the literal. Before a digit or a letter from a to f, the literal has to be split in two.
    std::string request;
    // Expected values after decoding; "" stands for a missing key as well as an empty value. Pairs
    // are split before they are decoded: accessToken=a%26refreshToken%3Dx stays one pair and
    // yields "a&refreshToken=x", whereas decoding first would leave only "a".
    std::string access, refresh, email;
  } cases[] = {
      {"plain", "GET /cb?accessToken=a&refreshToken=r&email=e%40x.com HTTP/1.1\r\nHost: h\r\n\r\n",
       "a", "r", "e@x.com"},
      {"no query", "GET /cb HTTP/1.1\r\n\r\n", "", "", ""},
      {"empty request", "", "", "", ""},
      {"tabs and runs of spaces", "GET\t\t /cb?accessToken=a&refreshToken=r \t HTTP/1.1", "a", "r",
       ""},
      {"Unicode white space: U+3000, NEL, NBSP",
       "GET\xE3\x80\x80/cb?accessToken=a&refreshToken=r\xC2\x85HTTP/1.1", "a", "r", ""},
      {"NBSP ends the target", "GET /cb?accessToken=a&refreshToken=r\xC2\xA0x HTTP/1.1", "a", "r",
       ""},
      {"U+2000..U+200A, U+205F", "GET\xE2\x80\x8A/cb?accessToken=a&refreshToken=r\xE2\x81\x9F", "a",
       "r", ""},
      {"U+200B is no white space", "GET\xE2\x80\x8B/cb?accessToken=a&refreshToken=r HTTP/1.1", "",
       "", ""},
      {"a single run has no target", "/cb?accessToken=a&refreshToken=r", "", "", ""},
      {"only the first line counts", "GET /\r\nGET /cb?accessToken=a&refreshToken=r HTTP/1.1", "",
       "", ""},
      {"LF without CR", "GET /cb?accessToken=a&refreshToken=r\nX", "a", "r", ""},
      {"cut by the read: no version", "GET /cb?accessToken=a&refreshToken=r", "a", "r", ""},
      {"method and path are not looked at", "POST /any/path?accessToken=a&refreshToken=r HTTP/1.0",
       "a", "r", ""},
      {"a second ? ends the query", "GET /cb?accessToken=a&x=1?&refreshToken=r HTTP/1.1", "a", "",
       ""},
      {"last occurrence wins",
       "GET /?accessToken=a&accessToken=b&refreshToken=r&email=x&email=", "b", "r", ""},
      {"last occurrence without = empties the slot",
       "GET /?accessToken=a&refreshToken=r&refreshToken", "a", "", ""},
      {"empty pieces count for nothing", "GET /?&&accessToken=a&&refreshToken=r&", "a", "r", ""},
      {"keys are exact and undecoded",
       "GET /?AccessToken=A&%61ccessToken=B&accesstoken=C&refreshToken=r&error=waitlist", "", "r",
       ""},
      {"= after the first belongs to the value",
       "GET /?accessToken=a==&refreshToken=b=c=", "a==", "b=c=", ""},
      {"%26 and %3D do not split", "GET /?accessToken=a%26refreshToken%3Dx&refreshToken=r",
       "a&refreshToken=x", "r", ""},
      {"+ is a space, %2B a plus", "GET /?accessToken=a+b%2Bc&refreshToken=r&email=%2525", "a b+c",
       "r", "%25"},
      {"# stays in the value", "GET /?accessToken=a#b&refreshToken=r#", "a#b", "r#", ""},
      // Escapes: %41 %4a decode; %4 at the end, %zz, a sign after %, a multi-byte character after %
      // stay literal, and the byte after the % is decoded in its own right.
      {"hex escapes", "GET /?accessToken=a&refreshToken=r&email=%41%4a%4", "a", "r", "AJ%4"},
      {"%zz and signs", "GET /?accessToken=a&refreshToken=r&email=%zz%+4%-4%+41", "a", "r",
       "%zz% 4%-4% 41"},
      {"% then a multi-byte character", "GET /?accessToken=a&refreshToken=r&email=%\xC3\xA9%", "a",
       "r", "%\xC3\xA9%"},
      {"a space ends the target, inside an escape too",
       "GET /?accessToken=a&refreshToken=r&email=% 4", "a", "r", "%"},
      // UTF-8 out of escapes, with one U+FFFD per maximal subpart.
      {"two-byte escape", "GET /?accessToken=a&refreshToken=r&email=%C3%A9", "a", "r", "\xC3\xA9"},
      {"lone continuation, lone lead", "GET /?accessToken=a&refreshToken=r&email=%A9x%C3", "a", "r",
       U_FFFD "x" U_FFFD},
      {"truncated four-byte sequence is one subpart", "GET /?accessToken=%F0%9F%98!&refreshToken=r",
       U_FFFD "!", "r", ""},
      {"surrogate and overlong are three each",
       "GET /?accessToken=a&refreshToken=r&email=%ED%A0%80|%E0%80%80", "a", "r",
       U_FFFD U_FFFD U_FFFD "|" U_FFFD U_FFFD U_FFFD},
      {"above U+10FFFF and F5", "GET /?accessToken=a&refreshToken=r&email=%F4%90%80%80%F5", "a",
       "r", U_FFFD U_FFFD U_FFFD U_FFFD U_FFFD},
      {"a token that decodes to nothing usable", "GET /?accessToken=%FF&refreshToken=r", U_FFFD,
       "r", ""},
      {"raw ill-formed bytes in the request", "GET /?accessToken=\xC3(&refreshToken=\xE2\x82 x",
       U_FFFD "(", U_FFFD, ""},
  };
  for (const Case& c : cases) {
    // The checks below are the same source lines for all rows, so the trace is what tells which
    // row failed. It lasts for one pass of the loop.
    SCOPED_TRACE(c.why);
    // In the U+200B row, "GET", that character and "/cb?..." form a single run, which makes
    // "HTTP/1.1" the second run and so the target. It has no query, hence three empty values.
    auto t = parse_loopback_request(c.request);
    // EXPECT rather than ASSERT, so a wrong token does not hide the other two values or the rows
    // after it.
    EXPECT_EQ(t.access_token, c.access);
    EXPECT_EQ(t.refresh_token, c.refresh);
    // Decoding happens once: %2525 gives "%25", and a second pass would turn that into "%".
    EXPECT_EQ(t.email, c.email);
  }
}

TEST(LoopbackRequest, HandsOverOnlyWithBothTokens) {
  // Neither the e-mail nor the HTTP version is needed for a complete set.
  EXPECT_TRUE(parse_loopback_request("GET /?accessToken=a&refreshToken=r").complete());
  EXPECT_FALSE(parse_loopback_request("GET /?accessToken=a").complete());
  // A key that is present with an empty value counts as missing.
  EXPECT_FALSE(parse_loopback_request("GET /?accessToken=&refreshToken=r").complete());
  // The bare accessToken at the end replaces the earlier "a" with "", so completeness depends on
  // what the last occurrence leaves behind.
  EXPECT_FALSE(parse_loopback_request("GET /?accessToken=a&refreshToken=r&accessToken").complete());
  // The set's keys come out sorted, and a missing e-mail is "".
  EXPECT_EQ(parse_loopback_request("GET /?refreshToken=r&accessToken=a").to_json().dump(),
            R"({"accessToken":"a","email":"","refreshToken":"r"})");
}

#undef U_FFFD

}  // namespace
