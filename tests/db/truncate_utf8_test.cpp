#include "db/truncate_utf8.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::string_literals;

TEST(TruncateUtf8, CleansAndBoundsText) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"  plain  ", 512, "plain"},
      {" \t\r\n", 512, ""},
      {"line\nbreak\rand\0nul"s, 512, "line break and nul"},
      {"keep\ttab", 512, "keep\ttab"},
      // U+00A0, U+2003 and U+3000 are white space; U+200B (zero width space) is not.
      {"\xc2\xa0\xe2\x80\x83name\xe3\x80\x80", 512, "name"},
      {"\xe2\x80\x8bname", 512, "\xe2\x80\x8bname"},
      // The cut never splits a character: "é" is two bytes at offsets 4 and 5.
      {"abcd\xc3\xa9", 5, "abcd"},
      {"abcd\xc3\xa9", 6, "abcd\xc3\xa9"},
      // A cut can leave a trailing space; it is not trimmed again.
      {"ab cd", 3, "ab "},
      // Invalid UTF-8 becomes U+FFFD before anything else.
      {"bad\xff", 512, "bad\xef\xbf\xbd"},
      {"ab\xff", 4, "ab"},
      // A leading NUL is no white space: it stays, as a space.
      {"\0x"s, 512, " x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_utf8(c.text, c.limit), c.expected) << c.text;
  }
}

TEST(TruncateUtf8, LongNamesKeepTheirFirstBytes) {
  std::string name(600, 'n');
  EXPECT_EQ(truncate_utf8(name, 512), std::string(512, 'n'));
  // Byte 512 falls inside a three-byte character starting at 511.
  std::string wide = std::string(511, 'w') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(truncate_utf8(wide, 512), std::string(511, 'w'));
}

}  // namespace
}  // namespace qb
