// The raw text of args.payload: found only where the whole text is one well-formed JSON object
// and the path is unambiguous; the value found is exactly the text written there.
#include "platform/json_member.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json.h"

namespace {

using platform::find_member_text;

std::string found(std::string_view text) {
  auto span = find_member_text(text, "args", "payload");
  return span ? std::string(text.substr(span->begin, span->end - span->begin)) : "<none>";
}

TEST(JsonMember, FindsTheValueAsWritten) {
  struct Case {
    std::string text;
    std::string payload;
  } cases[] = {
      {R"({"cmd":"x","args":{"event":"e","payload":{"b":1,"a":3000.0}}})", R"({"b":1,"a":3000.0})"},
      {R"( { "args" : { "payload" : [ 1 , -0.5e+3 , "\u00e9\ud83d\ude00" ] } , "z" : null } )",
       R"([ 1 , -0.5e+3 , "\u00e9\ud83d\ude00" ])"},
      {"{\"args\":{\"payload\":\"\xc3\xa9\xf0\x9f\x98\x80\\\"\"}}",
       "\"\xc3\xa9\xf0\x9f\x98\x80\\\"\""},
      {R"({"args":{"a":{"payload":1},"payload":[[[]],{}]}})", R"([[[]],{}])"},
      {R"({"x":{"args":{"payload":1}},"args":{"payload":true}})", "true"},
      {R"({"args":{"payload":null}})", "null"},
      // Finite as doubles, the smallest going to zero: the whole parse takes them.
      {R"({"args":{"payload":[1e-400,1.7e308,-0E0]}})", "[1e-400,1.7e308,-0E0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.text), c.payload) << c.text;
}

TEST(JsonMember, LeavesEverythingDoubtfulToTheWholeParse) {
  const char* cases[] = {
      R"({"args":{"event":"e"}})",                       // no payload
      R"({"args":[{"payload":1}]})",                     // args not an object
      R"({"args":{"payload":1},"args":{"payload":2}})",  // args twice
      R"({"args":{"payload":1,"payload":2}})",           // payload twice
      R"({"args":{"p\u0061yload":1}})",                  // a key with escapes
      R"({"\u0061rgs":{"payload":1}})",
      R"({"args":{"payload":1}} x)",  // text after the object
      R"({"args":{"payload":1},})",   // trailing comma
      R"({"args":{"payload":01}})",   // numbers
      R"({"args":{"payload":1.}})",
      R"({"args":{"payload":-}})",
      R"({"args":{"payload":1e}})",
      R"({"args":{"payload":[0.5e+400]}})",  // past the largest double: the whole parse refuses
      R"({"args":{"payload":-1E999}})",
      R"({"args":{"payload":"\ud800"}})",  // a lone surrogate
      R"({"args":{"payload":"\udc00\ud800"}})",
      R"({"args":{"payload":"\x"}})",                   // a bad escape
      "{\"args\":{\"payload\":\"\xc0\xaf\"}}",          // overlong UTF-8
      "{\"args\":{\"payload\":\"\xed\xa0\x80\"}}",      // a surrogate in UTF-8
      "{\"args\":{\"payload\":\"\xf4\x90\x80\x80\"}}",  // past U+10FFFF
      "{\"args\":{\"payload\":\"\xe2\x82\"}}",          // cut short
      "{\"args\":{\"payload\":\"a\tb\"}}",              // a raw control character
      R"({"args":{"payload":[1,]}})",
      R"({"args":{"payload":[1 2]}})",
      R"({"args":{"payload":{"a"}}})",
      R"({"args":{"payload":{"a":1,}}})",
      R"({"args":{"payload":tru}})",
      R"({"args":{"payload":[[[[)",
      "",
      "[]",
  };
  for (const char* c : cases) EXPECT_EQ(found(c), "<none>") << c;
  static constexpr char kNul[] = "{\"args\":{\"payload\":[1\0]}}";
  EXPECT_EQ(found(std::string_view(kNul, sizeof kNul - 1)), "<none>");
}

TEST(JsonMember, DeepNestingIsNoProblem) {
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(found(R"({"args":{"payload":)" + deep + "}}").size(), deep.size());
}

}  // namespace
