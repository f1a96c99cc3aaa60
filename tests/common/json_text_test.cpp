/*
 * Fixes the exact text of the JSON writer: number layout, string escaping and the two document
 * styles, compared character by character.
 */
#include "common/json_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qb {
namespace {

// Plain decimals run from 1e-5 to below 1e16, exponents take over outside: 1e15 is written out in
// full, 1e16 is not. Whole numbers in plain form keep `.0`.
TEST(JsonText, FloatsUseShortestRoundTripLayout) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},
      {0.00001, "0.00001"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {12.34, "12.34"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-3.25, "-3.25"},
      {0.0, "0.0"},
      {123456789.0, "123456789.0"},
      {1.2345e30, "1.2345e30"},
      {5e-324, "5e-324"},
      {0.001234, "0.001234"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.value;
  // JSON has no notation for these values, so `null` stands in.
  EXPECT_EQ(format_f64(std::nan("")), "null");
  EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonText, EscapesControlsAndKeepsUtf8) {
  std::string out;
  append_json_string(out, std::string("a\"b\\c\td\x01\x1f\x7f\xc3\xa9", 12));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\td\\u0001\\u001f\x7f\xc3\xa9\"");
  // The writer appends, so the earlier text has to go first.
  out.clear();
  append_json_string(out, "bad\xff");
  EXPECT_EQ(out, "\"bad\xEF\xBF\xBD\"");
}

TEST(JsonText, PrettyAndCompactLayouts) {
  Json doc = Json::object();
  doc["a"] = 1u;
  doc["b"] = Json::array();
  doc["c"] = Json::object();
  doc["d"] = Json::array({1, 2});
  doc["e"] = nullptr;
  // Empty containers stay on one line even in the pretty style.
  EXPECT_EQ(json_text(doc, JsonStyle::pretty),
            "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    2\n  ],\n  \"e\": null\n}");
  EXPECT_EQ(json_text(doc, JsonStyle::compact), "{\"a\":1,\"b\":[],\"c\":{},\"d\":[1,2],\"e\":null}");
}

}  // namespace
}  // namespace qb
