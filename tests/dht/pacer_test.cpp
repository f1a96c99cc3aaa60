#include "dht/pacer.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::chrono;
using clock = Pacer::clock;

TEST(Pacer, PeriodFromRate) {
  EXPECT_EQ(Pacer::period_for_rate(200), milliseconds(5));
  EXPECT_EQ(Pacer::period_for_rate(3), nanoseconds(333333333));
  EXPECT_EQ(Pacer::period_for_rate(1), seconds(1));
  // Rates beyond a nanosecond's resolution are served as fast as the clock allows rather than refused.
  EXPECT_EQ(Pacer::period_for_rate(4294967295.0), nanoseconds(1));
}

TEST(Pacer, SlotsArePeriodApartAndIdleTimeIsNotBanked) {
  clock::time_point t0{seconds(100)};
  Pacer p(milliseconds(5), t0);
  // Three callers at once: the first goes at creation, the others a period apart, in order.
  EXPECT_EQ(p.reserve(t0), t0);
  EXPECT_EQ(p.reserve(t0), t0 + milliseconds(5));
  EXPECT_EQ(p.reserve(t0 + milliseconds(1)), t0 + milliseconds(10));
  // After a quiet minute the first query leaves at once and the second a full period later.
  auto later = t0 + seconds(60);
  EXPECT_EQ(p.reserve(later), later);
  EXPECT_EQ(p.reserve(later), later + milliseconds(5));
  EXPECT_EQ(p.reserve(later + milliseconds(7)), later + milliseconds(10));
}

}  // namespace
}  // namespace qb
