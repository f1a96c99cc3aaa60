#include "common/timestamp.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::chrono;

// Every four-digit year is read, written back in the stored form and in JSON, and read again as itself. The
// ends of 64-bit nanoseconds (1677 and 2262) are no limit.
TEST(ParseTimestamp, ReadsEveryFourDigitYearAndWritesItBack) {
  struct Case {
    const char* text;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
      {"2262-04-11T23:47:16Z", "2262-04-11T23:47:16+00:00"},
      {"2262-04-11T23:47:15.854775808Z", "2262-04-11T23:47:15.854775808+00:00"},
      {"1677-09-21T00:12:43Z", "1677-09-21T00:12:43+00:00"},
      {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191+00:00"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999+00:00"},
      // Offsets that cross a day, a month, a leap day or a year.
      {"0001-01-01T00:00:00+01:00", "0000-12-31T23:00:00+00:00"},
      {"0000-01-01T23:59:59+23:59", "0000-01-01T00:00:59+00:00"},
      {"9999-12-31T22:59:59-01:00", "9999-12-31T23:59:59+00:00"},
      {"9999-12-31T00:00:00+01:00", "9999-12-30T23:00:00+00:00"},
      {"2024-02-28T23:30:00-01:00", "2024-02-29T00:30:00+00:00"},
      {"2023-12-31T23:30:00.5-00:45", "2024-01-01T00:15:00.500+00:00"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00+00:00"},
      // The year 0 is a leap year of the proleptic Gregorian calendar, the year 1 is not.
      {"0000-02-29T12:00:00Z", "0000-02-29T12:00:00+00:00"},
      {"0001-02-29T12:00:00Z", nullptr},
      // A leap second reads as the second before it, also at the last second that can be written.
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59+00:00"},
      {"9999-12-31T23:59:60.25Z", "9999-12-31T23:59:59.250+00:00"},
      {"2016-12-31T23:59:61Z", nullptr},
      // Fraction digits: as few of 0, 3, 6 or 9 as hold the value; past the ninth they are dropped.
      {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500+00:00"},
      {"2024-05-01T12:00:00.1234Z", "2024-05-01T12:00:00.123400+00:00"},
      {"2024-05-01T12:00:00.0000001Z", "2024-05-01T12:00:00.000000100+00:00"},
      {"2024-05-01T12:00:00.000000000Z", "2024-05-01T12:00:00+00:00"},
      {"2024-05-01T12:00:00.1234567899Z", "2024-05-01T12:00:00.123456789+00:00"},
      {"0001-01-01T00:00:00.000001Z", "0001-01-01T00:00:00.000001+00:00"},
      // Forms that were refused stay refused.
      {"2024-05-01t12:00:00z", "2024-05-01T12:00:00+00:00"},
      {"2024-05-01 12:00:00+00:00", "2024-05-01T12:00:00+00:00"},
      {"", nullptr},
      {"2024-05-01", nullptr},
      {"2024-05-01T12:00:00", nullptr},
      {"2024-05-01T12:00:00.Z", nullptr},
      {"2024-13-01T00:00:00Z", nullptr},
      {"2024-05-01T24:00:00Z", nullptr},
      {"2024-05-01T12:00:00+24:00", nullptr},
      {"2024-05-01T12:00:00+0100", nullptr},
      {"2024-05-01T12:00:00Zjunk", nullptr},
      {"10000-01-01T00:00:00Z", nullptr},
      {"-0001-01-01T00:00:00Z", nullptr},
      {"+2024-05-01T12:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_timestamp(c.text);
    if (!c.stored) {
      EXPECT_FALSE(t) << c.text;
      EXPECT_FALSE(timestamp_beyond_utc_years(c.text)) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(format_timestamp(*t, UtcSuffix::zero_offset), c.stored) << c.text;
    std::string json = c.stored;
    json.replace(json.size() - 6, 6, "Z");
    EXPECT_EQ(format_timestamp(*t, UtcSuffix::z), json) << c.text;
    EXPECT_EQ(parse_timestamp(c.stored), t) << c.text;
    EXPECT_EQ(parse_timestamp(json), t) << c.text;
  }
}

// A time whose offset moves it out of the years 0000 to 9999 has no four-digit stored form: it is refused,
// and told apart from a malformed text.
TEST(ParseTimestamp, RefusesWhatUtcMovesPastFourDigitYears) {
  for (const char* text : {"9999-12-31T23:59:59-01:00", "9999-12-31T23:00:00-01:00", "9999-12-31T23:59:60-00:01",
                           "0000-01-01T00:00:00+00:01", "0000-01-01T00:59:59.999+01:00"}) {
    EXPECT_FALSE(parse_timestamp(text)) << text;
    EXPECT_TRUE(timestamp_beyond_utc_years(text)) << text;
  }
  EXPECT_EQ(parse_timestamp("9999-12-31T22:59:59.999999999-01:00"),
            (Timestamp{sys_days{9999y / December / 31} + 23h + 59min + 59s, 999'999'999}));
  EXPECT_EQ(parse_timestamp("0000-01-01T01:00:00+01:00"), Timestamp{sys_days{0y / January / 1}});
}

// The stored texts sort as their instants do, across the whole range: the time order compares them as text.
// (The JSON form does not: "Z" sorts after the point of a fraction.)
TEST(FormatTimestamp, StoredTextsSortAsTheirInstants) {
  std::vector<Timestamp> times;
  for (const char* text :
       {"0000-01-01T00:00:00Z", "0000-12-31T23:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000001Z",
        "0001-01-01T00:00:00.001Z", "0999-12-31T23:59:59.999999999Z", "1677-09-21T00:12:43Z", "1969-12-31T23:59:59.5Z",
        "1970-01-01T00:00:00Z", "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.000000001Z", "2024-05-01T12:00:00.1Z",
        "2024-05-01T12:00:00.100000001Z", "2262-04-11T23:47:16Z", "9999-12-31T23:59:59Z",
        "9999-12-31T23:59:59.999999999Z"}) {
    auto t = parse_timestamp(text);
    ASSERT_TRUE(t) << text;
    times.push_back(*t);
  }
  ASSERT_TRUE(std::is_sorted(times.begin(), times.end()));
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_LT(format_timestamp(times[i - 1], UtcSuffix::zero_offset),
              format_timestamp(times[i], UtcSuffix::zero_offset))
        << i;
  }
}

TEST(Timestamp, ConvertsClockAndCalendarValuesWithoutLoss) {
  EXPECT_EQ(Timestamp{sys_days{1970y / January / 1} - 1ns}, (Timestamp{sys_seconds{-1s}, 999'999'999}));
  EXPECT_EQ(Timestamp{-1500ms}, (Timestamp{sys_seconds{-2s}, 500'000'000}));
  EXPECT_EQ(format_timestamp(Timestamp{sys_days{0y / January / 1} + 1us}, UtcSuffix::z), "0000-01-01T00:00:00.000001Z");
  EXPECT_EQ(format_timestamp_micros(Timestamp{sys_days{9999y / December / 31} + 86399s, 999'999'999}),
            "9999-12-31T23:59:59.999999Z");
  EXPECT_LT(Timestamp{sys_days{0y / January / 1}}, (Timestamp{sys_seconds{-1s}, 999'999'999}));
  EXPECT_LT(Timestamp{sys_days{2262y / April / 12}}, Timestamp{sys_days{9999y / January / 1}});
}

}  // namespace
}  // namespace qb
