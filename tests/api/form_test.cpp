#include "api/detail/form.hpp"

#include <gtest/gtest.h>

namespace qb::api::detail {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Form, SplitsAndDecodesPairs) {
  struct Case {
    std::string query;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"q=ubuntu+iso&limit=5", {{"q", "ubuntu iso"}, {"limit", "5"}}},
      {"q=a%2Bb%20c", {{"q", "a+b c"}}},
      {"&&q=x&", {{"q", "x"}}},
      {"q", {{"q", ""}}},
      {"q==x", {{"q", "=x"}}},
      {"q=100%&r=%zz%4", {{"q", "100%"}, {"r", "%zz%4"}}},
      {"q=%C3%A9t%C3%A9", {{"q", "\xC3\xA9t\xC3\xA9"}}},
      {"q=%FF", {{"q", "\xEF\xBF\xBD"}}},
      {"%71=1", {{"q", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form(c.query), c.pairs) << c.query;
}

// RFC 3986 section 2: "%" and two hexadecimal digits (either case) stand for one octet, decoded once; escaped
// reserved characters are data, never delimiters; "+" is a space only in forms. An incomplete escape is kept as
// it is, and octets that are not UTF-8 become U+FFFD.
TEST(Form, PercentEscapesReadAsRfc3986Says) {
  struct Case {
    std::string text;
    std::string form;  // decoded as a query value
    std::string path;  // decoded as a path parameter
  } cases[] = {
      {"%41%42%43", "ABC", "ABC"},
      {"%7e%7E%7e", "~~~", "~~~"},
      {"-._~AZaz09", "-._~AZaz09", "-._~AZaz09"},
      {"%2F%3F%23%5B%5D%40", "/?#[]@", "/?#[]@"},
      {"%21%24%26%27%28%29%2A%2B%2C%3B%3D", "!$&'()*+,;=", "!$&'()*+,;="},
      {"%2541", "%41", "%41"},
      {"a+b%2Bc%20d", "a b+c d", "a+b+c d"},
      {"%E2%82%AC", "\u20ac", "\u20ac"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%C3%28", "\uFFFD(", "\uFFFD("},
      {"%", "%", "%"},
      {"%4", "%4", "%4"},
      {"%G1%1G", "%G1%1G", "%G1%1G"},
      {"%%41", "%A", "%A"},
      {"100%", "100%", "100%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text, true), c.form) << c.text;
    EXPECT_EQ(percent_decode(c.text, false), c.path) << c.text;
  }
  // Escaped separators are data in a form as well.
  EXPECT_EQ(parse_form("a%3Db=c%26d&e"), (Pairs{{"a=b", "c&d"}, {"e", ""}}));
}

TEST(Form, UnsignedNumbersAsTheReaderTakesThem) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
    std::string error;
  } cases[] = {
      {"0", 0, ""},
      {"100", 100, ""},
      {"+7", 7, ""},
      {"007", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"abc", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_u64_field(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace qb::api::detail
