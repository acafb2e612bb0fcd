// The top-level members of a JSON object text and the body a page gets when it holds some of
// them: what is left out, what stays byte for byte, and every text that must reach the page as
// it came.
#include "platform/ext/json_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"

namespace {

using platform::Json;
using platform::ext::member_digest;
using platform::ext::reuse_members;
using platform::ext::top_level_members;

std::vector<std::string> keys_and_values(const std::string& text) {
  std::vector<std::string> out;
  const auto members = top_level_members(text);
  EXPECT_TRUE(members.has_value()) << text;
  if (!members) return out;
  for (const auto& m : *members)
    out.push_back(std::string(m.key) + "=" + text.substr(m.value_begin, m.end - m.value_begin));
  return out;
}

TEST(JsonMembers, FindsEachTopLevelValueWhole) {
  const std::string text =
      " {\"a\" : 1 ,\"plan\":{\"points\":[{\"x\":1},{\"y\":\"}]{[\\\"\"}],\"n\":null},"
      "\"s\":\"q\\\\\",\"e\":[] , \"t\":true,\"f\":-1.5e3}\n";
  EXPECT_EQ(keys_and_values(text),
            (std::vector<std::string>{"a=1", R"(plan={"points":[{"x":1},{"y":"}]{[\""}],"n":null})",
                                      R"(s="q\\")", "e=[]", "t=true", "f=-1.5e3"}));
  EXPECT_TRUE(top_level_members("{}")->empty());
  EXPECT_TRUE(top_level_members(" { } ")->empty());
}

TEST(JsonMembers, TextsThatAreNotOneObjectAreNotRead) {
  for (const char* text : {"", "[1,2]", "null", "\"{}\"", "{", "{\"a\":1", "{\"a\":1,}",
                           "{\"a\" 1}", "{\"a\":}", "{\"a\":[1,2}", "{\"a\":\"open}", "{a:1}",
                           "{\"a\":1}{}", "{\"a\":1} x", "{,}", "{\"a\":1,,\"b\":2}"}) {
    EXPECT_FALSE(top_level_members(text).has_value()) << text;
  }
}

TEST(JsonMembers, AValueThePageHoldsIsLeftOutAndTheRestStaysAsItCame) {
  const std::string plan = R"({"points":[{"lat":46.2,"ele":480.5}],"name":"Col \"A\""})";
  const std::string body = "{\"active\": true,\"routePlan\":" + plan + ",\"data\":{\"power\":212}}";
  const std::string digest = member_digest(plan);
  EXPECT_EQ(digest.size(), 32u);

  // The page holds nothing yet: the body stays whole and the digest is reported.
  auto first = reuse_members(body, {{"routePlan", ""}});
  EXPECT_EQ(first.body, body);
  EXPECT_EQ(first.digests, (std::map<std::string, std::string>{{"routePlan", digest}}));
  EXPECT_TRUE(first.reused.empty());

  // It holds that value: the member goes, every other member keeps its bytes.
  auto again = reuse_members(body, {{"routePlan", digest}});
  EXPECT_EQ(again.body, R"({"active": true,"data":{"power":212}})");
  EXPECT_EQ(again.reused, std::vector<std::string>{"routePlan"});
  EXPECT_EQ(Json::parse(again.body), Json::parse(R"({"active":true,"data":{"power":212}})"));

  // A changed value (one byte) comes whole, with its new digest.
  std::string changed = body;
  changed.replace(changed.find("480.5"), 5, "480.6");
  auto moved = reuse_members(changed, {{"routePlan", digest}});
  EXPECT_EQ(moved.body, changed);
  EXPECT_TRUE(moved.reused.empty());
  EXPECT_NE(moved.digests.at("routePlan"), digest);
}

TEST(JsonMembers, LeavingOutKeepsTheObjectValidWherePerTheMemberStands) {
  const std::string v = R"([1,2])";
  const std::string d = member_digest(v);
  struct Case {
    std::string body, left;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"p":[1,2]})", "{}"},
           {R"({"p":[1,2],"a":1})", R"({"a":1})"},
           {R"({"a":1,"p":[1,2]})", R"({"a":1})"},
           {R"({"a":1, "p" : [1,2] , "b":2})", R"({"a":1,"b":2})"},
       }) {
    auto r = reuse_members(c.body, {{"p", d}});
    EXPECT_EQ(r.body, c.left) << c.body;
    EXPECT_NO_THROW((void)Json::parse(r.body)) << r.body;
  }
  // Two named members, both held: both go.
  auto both = reuse_members(R"({"p":[1,2],"a":0,"q":[1,2]})", {{"p", d}, {"q", d}});
  EXPECT_EQ(both.body, R"({"a":0})");
  EXPECT_EQ(both.reused, (std::vector<std::string>{"p", "q"}));
}

TEST(JsonMembers, WhatTheScanCannotDecideReachesThePageWhole) {
  const std::string d = member_digest("[1,2]");
  for (const std::string body : {
           // A member twice: the page's parser takes the last one, whichever that is.
           R"({"p":[1,2],"p":[3]})",
           // A key with an escape may name the member: the page's parser decides.
           R"({"p":[1,2],"\u0070":[3]})",
           // Not an object, or one the scan cannot read.
           R"([{"p":[1,2]}])",
           R"({"p":[1,2])",
       }) {
    auto r = reuse_members(body, {{"p", d}});
    EXPECT_EQ(r.body, body);
    EXPECT_TRUE(r.reused.empty()) << body;
  }
  // Nothing named: not even scanned.
  EXPECT_TRUE(reuse_members(R"({"p":[1,2]})", {}).digests.empty());
}

}  // namespace
