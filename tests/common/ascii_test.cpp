/*
 * Checks the ASCII text helpers with tables and loops: case folding, comparison without regard to
 * case, hex in both directions, field-value text and percent decoding. Where a rule is about
 * single bytes, the loop runs through all 256 values, so bytes above 0x7f are covered too. The
 * tables aim at the edges, such as neighbours of the letter ranges, embedded zero bytes, wrong
 * lengths and cut-off escapes. The tests share no state, so their order does not matter.
 */
#include "common/ascii.hpp"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(Ascii, LowerCaseTouchesOnlyAsciiLetters) {
  // The last row gives its length explicitly, because a plain literal would end at the zero byte
  // and test only "A".
  struct Case {
    std::string text;
    std::string lower;
  } cases[] = {
      {"", ""},
      {"GZip", "gzip"},
      {"AZaz09@[`{", "azaz09@[`{"},
      // Latin-1 and UTF-8 capitals are not ASCII: their bytes stay, whatever the locale says.
      {"\xC9T\xC9", "\xC9t\xC9"},
      {"\xC3\x89TAT", "\xC3\x89tat"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_ascii_lower(c.text), c.lower) << c.text;
    // Starts out longer than any input, so a version that overwrote the front and left the old
    // tail would be caught.
    std::string reused = "previous contents, longer than any case";
    assign_ascii_lower(reused, c.text);
    EXPECT_EQ(reused, c.lower) << c.text;
  }
}

TEST(Ascii, ComparesIgnoringAsciiCase) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
    // One direction only: b is the prefix. "gzip" starts with "gzi", but "gzi" does not start with
    // "gzip".
    bool a_starts_with_b;
  } cases[] = {
      {"", "", true, true},
      {"gzip", "GZIP", true, true},
      {"X-Gzip", "x-gzip", true, true},
      {"gzip", "gzi", false, true},
      {"gzi", "gzip", false, false},
      {"magnet:?xt", "MAGNET:?", false, true},
      {"Basic", "basic", true, true},
      {"bearer", "bearer ", false, false},
      // '@' and '`' sit next to the letters; Latin-1 capitals are no letters here.
      {"@", "`", false, false},
      {"[", "{", false, false},
      {"\xC9", "\xE9", false, false},
  };
  // Pairs such as "@" (0x40) and "`" (0x60) differ in the same single bit as "A" and "a", so a
  // comparison that merely masks that bit would wrongly call them equal.
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(starts_with_ignoring_ascii_case(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
  }
}

TEST(Ascii, HexDigits) {
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, values from 128 up turn negative here. They must still come out as -1,
    // not as an index gone wrong.
    const char c = static_cast<char>(b);
    int expected = -1;
    if (c >= '0' && c <= '9') expected = b - '0';
    if (c >= 'a' && c <= 'f') expected = b - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = b - 'A' + 10;
    EXPECT_EQ(hex_digit_value(c), expected) << b;
    EXPECT_EQ(is_hex_digit(c), expected >= 0) << b;
  }
}

TEST(Ascii, EncodesHexLowerCaseAndBackAgain) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string hex = hex_lower(every_byte);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 6), "000102");
  // Two digits a byte put byte 253 at offset 506, so this tail covers the last three bytes.
  EXPECT_EQ(hex.substr(506), "fdfeff");
  std::array<std::uint8_t, 256> back{};
  ASSERT_TRUE(decode_hex(hex, back));
  EXPECT_EQ(std::string(back.begin(), back.end()), every_byte);
  EXPECT_EQ(hex_lower(""), "");
}

TEST(Ascii, FieldValueTextIsVisibleAsciiSpaceOrTab) {
  for (int b = 0; b < 256; ++b) {
    // Built by count and character, so byte 0 gives a string of length one instead of an empty
    // one.
    const std::string one(1, static_cast<char>(b));
    const bool expected = b == '\t' || (b >= 0x20 && b <= 0x7e);
    EXPECT_EQ(is_field_value_text(one), expected) << b;
    // Places the byte in the middle, so a check that looked only at the first or last character
    // would fail.
    EXPECT_EQ(is_field_value_text("Bearer " + one + "x"), expected) << b;
  }
  EXPECT_TRUE(is_field_value_text(""));
}

TEST(Ascii, DecodesHexIntoAFixedSize) {
  struct Case {
    std::string text;
    // No value means the text must be refused. Three bytes need exactly six digits; "0x00ff" and "
    // 0ff7a" do have six characters, so they fail on a character and not on length.
    std::optional<std::array<std::uint8_t, 3>> bytes;
  } cases[] = {
      {"00ff7A", std::array<std::uint8_t, 3>{0x00, 0xff, 0x7a}},
      {"ABCDEF", std::array<std::uint8_t, 3>{0xab, 0xcd, 0xef}},
      {"00ff7", std::nullopt},
      {"00ff7a0", std::nullopt},
      {"00ff7g", std::nullopt},
      {"0x00ff", std::nullopt},
      {" 0ff7a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 3> out{};
    const bool decoded = decode_hex(c.text, out);
    EXPECT_EQ(decoded, c.bytes.has_value()) << c.text;
    // The array is compared only after success; its contents after a refusal are left open.
    if (decoded && c.bytes) {
      EXPECT_EQ(out, *c.bytes) << c.text;
    }
  }
}

// RFC 3986 section 2.1: "%" HEXDIG HEXDIG, either case. The lenient form keeps a malformed escape as text, the
// strict one refuses it; "+" is a space only in form encoding.
TEST(Ascii, PercentDecoding) {
  // Decoding is a single pass: "%2541" becomes "%41" and is not decoded again. After a malformed
  // escape the lenient form keeps just the "%" and carries on with the next character, so "%%41"
  // gives "%A" and "%4%41" gives "%4A".
  struct Case {
    std::string text;
    bool plus_as_space;
    std::string lenient;
    std::optional<std::string> strict;
  } cases[] = {
      {"", false, "", ""},
      {"plain", false, "plain", "plain"},
      {"%41", false, "A", "A"},
      {"%4a", false, "J", "J"},
      {"%4A", false, "J", "J"},
      {"%", false, "%", std::nullopt},
      {"%4", false, "%4", std::nullopt},
      {"a%", false, "a%", std::nullopt},
      {"%zz", false, "%zz", std::nullopt},
      {"%g1", false, "%g1", std::nullopt},
      {"%1g", false, "%1g", std::nullopt},
      {"%%41", false, "%A", std::nullopt},
      {"%4%41", false, "%4A", std::nullopt},
      {"%2541", false, "%41", "%41"},
      {"+", false, "+", "+"},
      {"+", true, " ", " "},
      {"a+b%2Bc", true, "a b+c", "a b+c"},
      {"a+b%2Bc", false, "a+b+c", "a+b+c"},
      {"%20", true, " ", " "},
      {"%00", false, std::string(1, '\0'), std::string(1, '\0')},
      // Bytes that are not UTF-8 come out as they are; making them valid is the caller's business.
      {"%FF%fe", false, "\xFF\xFE", "\xFF\xFE"},
      {"%C3%A9t%C3%A9", false, "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xC3\xA9+\xFF", true, "\xC3\xA9 \xFF", "\xC3\xA9 \xFF"},
      {"\xC3%", true, "\xC3%", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode_lenient(c.text, c.plus_as_space), c.lenient) << c.text;
    EXPECT_EQ(percent_decode_strict(c.text, c.plus_as_space), c.strict) << c.text;
  }
}

}  // namespace
}  // namespace qb
