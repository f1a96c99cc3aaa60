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
