#include "common/timestamp.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::chrono;

TEST(ParseTimestamp, RefusesTimesOutsideTheNanosecondRange) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"2262-04-11T23:47:15Z", true},      {"2262-04-11T23:47:17Z", false}, {"9999-12-31T23:59:59Z", false},
      {"1677-09-21T00:12:45Z", true},      {"1677-09-21T00:12:43Z", false}, {"0000-01-01T00:00:00Z", false},
      {"2262-04-12T01:00:00+02:00", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text).has_value(), c.accepted) << c.text;
  EXPECT_EQ(parse_timestamp("2262-04-11T23:47:15.5Z"),
            Timestamp{sys_days{2262y / April / 11} + 23h + 47min + 15s + 500ms});
}

}  // namespace
}  // namespace qb
