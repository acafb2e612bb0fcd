// Values from outside in diagnostic lines: cut to a bounded length with the full length named,
// never a split character, and controls escaped.
#include "platform/log_value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::log_value;

TEST(LogValue, CutsLongValuesAndNamesTheirLength) {
  const std::string ellipsis = "\xe2\x80\xa6";
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string text;
    std::size_t cap;
    std::string shown;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},  // exactly the cap: whole, no length
      {"abcde", 4, "abcd" + ellipsis + "(5 bytes)"},
      {std::string(10 << 20, 'a'), 256, std::string(256, 'a') + ellipsis + "(10485760 bytes)"},
      // The cut falls inside "é": the character goes whole, so one byte less is kept.
      {"abc" + e_acute + "x", 4, "abc" + ellipsis + "(6 bytes)"},
      {"ab" + e_acute + "x", 4, "ab" + e_acute + ellipsis + "(5 bytes)"},
      // Inside a four-byte character (U+1F6B2).
      {"a\xf0\x9f\x9a\xb2z", 3, "a" + ellipsis + "(6 bytes)"},
      // Stray continuation bytes are not a character: cut where the cap falls (then escaped
      // like any other byte: they are kept as they are).
      {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80\x80" + ellipsis + "(6 bytes)"},
      // Escaping comes after the cut: the cap counts the value's bytes, not the escapes.
      {"\n\n\n\n\n", 4, "\\x0a\\x0a\\x0a\\x0a" + ellipsis + "(5 bytes)"},
      // The C1 CSI is not split from its lead byte by the cut.
      {"abc\xc2\x9b", 4, "abc" + ellipsis + "(5 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_value(c.text, c.cap), c.shown) << c.text.size();
  EXPECT_EQ(platform::kLogValueCap, 256u);
  EXPECT_EQ(log_value(std::string(300, 'b')), log_value(std::string(300, 'b'), 256));
}

TEST(LogValue, EscapesControls) {
  // ESC sequence, tab, line feed, DEL and the C1 CSI (U+009B) are escaped; "é" and "—" stay.
  EXPECT_EQ(log_value("\x1b[2J\t1.2.3.4\n\x7f\xc2\x9b\xc3\xa9\xe2\x80\x94"),
            "\\x1b[2J\\x091.2.3.4\\x0a\\x7f\\xc2\\x9b\xc3\xa9\xe2\x80\x94");
  EXPECT_EQ(log_value(std::string("a\0b", 3)), "a\\x00b");
}

}  // namespace
