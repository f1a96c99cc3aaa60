#include "common/rate_limiter.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;
using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

const Clock::time_point t0 = Clock::time_point() + 1000h;

V4 v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }

V6 v6(std::uint16_t g0, std::uint16_t g1, std::uint16_t g2, std::uint16_t g3, std::uint16_t g4, std::uint16_t g5,
      std::uint16_t g6, std::uint16_t g7) {
  std::uint16_t groups[8] = {g0, g1, g2, g3, g4, g5, g6, g7};
  V6 out{};
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return out;
}

// How many of `n` checks at one instant are admitted.
template <class Address>
int admitted(RateLimiter& limiter, const Address& address, Clock::time_point now, int n) {
  int count = 0;
  for (int i = 0; i < n; ++i) count += limiter.check(address, now);
  return count;
}

TEST(RateLimiter, NewAddressStartsWithAFullBucket) {
  RateLimiter limiter(1.0, 3.0, 10, 600s);
  EXPECT_TRUE(limiter.check(v4(198, 51, 100, 7), t0));
  EXPECT_EQ(admitted(limiter, v4(198, 51, 100, 7), t0, 5), 2);  // burst - 1 left after the first
}

TEST(RateLimiter, DhtDefaultsAdmitTheBurstThenTenPerSecond) {
  auto limiter = RateLimiter::for_dht(600, 100);
  auto peer = v4(203, 0, 113, 9);
  EXPECT_EQ(admitted(*limiter, peer, t0, 100), 100);
  EXPECT_FALSE(limiter->check(peer, t0));
  EXPECT_EQ(admitted(*limiter, peer, t0 + 1s, 11), 10);
}

TEST(RateLimiter, HttpDefaultsAdmitTheBurstThenTwoPerSecond) {
  auto limiter = RateLimiter::for_http(120, 30);
  auto client = v4(192, 0, 2, 1);
  EXPECT_EQ(admitted(*limiter, client, t0, 31), 30);
  EXPECT_EQ(admitted(*limiter, client, t0 + 1s, 3), 2);
}

TEST(RateLimiter, RefusedChecksBankTheTimeAlreadyWaited) {
  RateLimiter limiter(1.0, 1.0, 10, 600s);
  auto peer = v4(198, 51, 100, 1);
  struct Step {
    Clock::duration at;
    bool admitted;
  } steps[] = {
      {0ms, true},      // 1 -> 0
      {500ms, false},   // 0.5 kept
      {750ms, false},   // 0.75 kept
      {1000ms, true},   // 1.0 -> 0: the refusals lost nothing
      {1500ms, false},  // 0.5
      {2000ms, true},   // 1.0 -> 0
      {1750ms, false},  // an earlier instant adds nothing
      {2750ms, true},   // 1.0 from the earlier instant onward
  };
  for (const auto& s : steps) {
    EXPECT_EQ(limiter.check(peer, t0 + s.at), s.admitted)
        << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count() << " ms";
  }
}

TEST(RateLimiter, HttpReadingAllowanceIsEightBurstsAtTenTimesTheRate) {
  struct Case {
    std::uint32_t per_minute, burst;
    int admitted_at_once, admitted_per_second;
  } cases[] = {{120, 30, 240, 20}, {600, 50, 400, 100}, {60, 2, 16, 10}};
  for (const auto& c : cases) {
    auto limiter = RateLimiter::for_http_reading(c.per_minute, c.burst);
    auto client = v4(192, 0, 2, 1);
    EXPECT_EQ(admitted(*limiter, client, t0, c.admitted_at_once + 1), c.admitted_at_once) << c.per_minute;
    EXPECT_EQ(admitted(*limiter, client, t0 + 1s, c.admitted_per_second + 1), c.admitted_per_second) << c.per_minute;
  }
}

TEST(RateLimiter, KeysAreIpv4AddressesAndIpv6Prefixes) {
  struct Case {
    std::string name;
    V6 first_v6;
    V4 first_v4;
    bool first_is_v6;
    V6 second_v6;
    V4 second_v4;
    bool second_is_v6;
    bool shared;
  } cases[] = {
      {"one /64",
       v6(0x2001, 0xdb8, 0, 1, 0, 0, 0, 1),
       {},
       true,
       v6(0x2001, 0xdb8, 0, 1, 0xffff, 0xab, 0xcd, 0xef),
       {},
       true,
       true},
      {"neighbouring /64s",
       v6(0x2001, 0xdb8, 0, 1, 0, 0, 0, 1),
       {},
       true,
       v6(0x2001, 0xdb8, 0, 2, 0, 0, 0, 1),
       {},
       true,
       false},
      {"neighbouring IPv4", {}, v4(10, 0, 0, 1), false, {}, v4(10, 0, 0, 2), false, false},
      {"IPv4 0.0.0.0 and IPv6 ::", {}, v4(0, 0, 0, 0), false, v6(0, 0, 0, 0, 0, 0, 0, 0), {}, true, false},
      {"IPv4-mapped IPv6 is its IPv4 address",
       v6(0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001),
       {},
       true,
       {},
       v4(10, 0, 0, 1),
       false,
       true},
      {"IPv4-mapped addresses differ by their IPv4 part",
       v6(0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001),
       {},
       true,
       v6(0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0002),
       {},
       true,
       false},
      {"IPv4-compatible ::a00:1 stays IPv6",
       v6(0, 0, 0, 0, 0, 0, 0x0a00, 0x0001),
       {},
       true,
       {},
       v4(10, 0, 0, 1),
       false,
       false},
  };
  for (const auto& c : cases) {
    // Burst 1, no refill: the second address is admitted only when it has its own bucket.
    RateLimiter limiter(0.0, 1.0, 10, 600s);
    EXPECT_TRUE(c.first_is_v6 ? limiter.check(c.first_v6, t0) : limiter.check(c.first_v4, t0)) << c.name;
    bool second = c.second_is_v6 ? limiter.check(c.second_v6, t0) : limiter.check(c.second_v4, t0);
    EXPECT_EQ(second, !c.shared) << c.name;
  }
}

TEST(RateLimiter, FullTableRefusesNewAddressesWhileTrackedOnesAreServed) {
  // A slow refill: the tracked buckets stay below their burst for the whole test.
  RateLimiter limiter(0.001, 2.0, 2, 600s);
  auto a = v4(192, 0, 2, 1), b = v4(192, 0, 2, 2), newcomer = v4(192, 0, 2, 3);
  EXPECT_TRUE(limiter.check(a, t0));
  EXPECT_TRUE(limiter.check(b, t0));
  EXPECT_FALSE(limiter.check(newcomer, t0 + 599s));
  EXPECT_TRUE(limiter.check(a, t0 + 599s));
  EXPECT_TRUE(limiter.check(b, t0 + 599s));
  EXPECT_FALSE(limiter.check(newcomer, t0 + 700s));  // a and b were touched at 599 s
}

TEST(RateLimiter, FullTableEvictsEveryIdleBucketAtOnce) {
  RateLimiter limiter(0.001, 2.0, 4, 600s);
  auto a = v4(10, 0, 0, 1), b = v4(10, 0, 0, 2), c = v4(10, 0, 0, 3), d = v4(10, 0, 0, 4);
  limiter.check(a, t0);
  limiter.check(b, t0 + 10s);
  limiter.check(c, t0 + 20s);
  limiter.check(d, t0 + 500s);
  // At 620 s a, b and c have idled 600 s or more, d has not: three leave, so three newcomers fit.
  EXPECT_TRUE(limiter.check(v4(10, 0, 1, 1), t0 + 620s));
  EXPECT_TRUE(limiter.check(v4(10, 0, 1, 2), t0 + 620s));
  EXPECT_TRUE(limiter.check(v4(10, 0, 1, 3), t0 + 620s));
  EXPECT_FALSE(limiter.check(v4(10, 0, 1, 4), t0 + 620s));
  EXPECT_TRUE(limiter.check(d, t0 + 620s));
}

TEST(RateLimiter, EvictedAddressStartsAgainWithAFullBucket) {
  // Slow refill: 600 s of idling alone would give back only 0.6 of a token.
  RateLimiter limiter(0.001, 2.0, 2, 600s);
  auto a = v4(10, 0, 0, 1);
  EXPECT_EQ(admitted(limiter, a, t0, 3), 2);
  limiter.check(v4(10, 0, 0, 2), t0);
  EXPECT_TRUE(limiter.check(v4(10, 0, 0, 3), t0 + 600s));  // evicts both
  EXPECT_EQ(admitted(limiter, a, t0 + 600s, 3), 2);
}

TEST(RateLimiter, LateInstantKeepsItsPlaceAmongIdleBuckets) {
  // Racing callers may apply their instants out of order; eviction still goes by each bucket's own last refill.
  RateLimiter limiter(0.001, 5.0, 2, 600s);
  auto a = v4(10, 0, 0, 1), b = v4(10, 0, 0, 2);
  limiter.check(a, t0 + 10s);
  limiter.check(b, t0);                                    // touched after a, with an earlier instant
  EXPECT_TRUE(limiter.check(v4(10, 0, 0, 3), t0 + 605s));  // b has idled 605 s, a 595 s
  EXPECT_FALSE(limiter.check(v4(10, 0, 0, 4), t0 + 605s));
  EXPECT_TRUE(limiter.check(a, t0 + 605s));
}

// A bucket back at its burst says nothing a new one would not: when the table is full such buckets make room, and
// only buckets still refilling (and not idle) keep newcomers out.
TEST(RateLimiter, FullTableDropsBucketsThatHaveRefilled) {
  RateLimiter limiter(1.0, 4.0, 3, 600s);
  auto spent_one = v4(10, 0, 0, 1), spent_all = v4(10, 0, 0, 2), spent_two = v4(10, 0, 0, 3);
  EXPECT_EQ(admitted(limiter, spent_one, t0, 1), 1);  // full again at 1 s
  EXPECT_EQ(admitted(limiter, spent_all, t0, 4), 4);  // at 4 s
  EXPECT_EQ(admitted(limiter, spent_two, t0, 2), 2);  // at 2 s
  EXPECT_FALSE(limiter.check(v4(10, 0, 1, 1), t0 + 999ms));
  EXPECT_TRUE(limiter.check(v4(10, 0, 1, 1), t0 + 1s));  // spent_one made room
  EXPECT_FALSE(limiter.check(v4(10, 0, 1, 2), t0 + 1500ms));
  // At 2 s spent_two and 10.0.1.1 are both full again and both go; spent_all still owes two tokens and stays.
  EXPECT_TRUE(limiter.check(v4(10, 0, 1, 2), t0 + 2s));
  EXPECT_EQ(limiter.size(), 2u);
  EXPECT_EQ(admitted(limiter, spent_all, t0 + 2s, 4), 2);
}

// The whole HTTP table taken by one request each from 50,000 addresses (an IPv6 /48 holds 65,536 /64s): once their
// buckets have refilled, a new client is served and a client still using its burst keeps what it spent.
TEST(RateLimiter, HttpTableOfRefilledBucketsServesNewClients) {
  auto limiter = RateLimiter::for_http(120, 30);
  auto busy = v6(0x2001, 0xdb8, 0x1, 0xffff, 0, 0, 0, 1);
  EXPECT_EQ(admitted(*limiter, busy, t0, 30), 30);
  for (std::uint16_t i = 0; i < 49999; ++i) ASSERT_TRUE(limiter->check(v6(0x2001, 0xdb8, 0x1, i, 0, 0, 0, 1), t0));
  ASSERT_EQ(limiter->size(), 50000u);
  auto newcomer = v4(192, 0, 2, 77);
  EXPECT_FALSE(limiter->check(newcomer, t0 + 499ms));
  // Two tokens a second: half a second refills one request's token.
  EXPECT_TRUE(limiter->check(newcomer, t0 + 500ms));
  EXPECT_TRUE(limiter->check(v4(192, 0, 2, 78), t0 + 500ms));
  EXPECT_EQ(admitted(*limiter, busy, t0 + 500ms, 30), 1);
  EXPECT_LE(limiter->size(), 50000u);
}

TEST(RateLimiter, RefillThatIsNotANumberRefillsToBurst) {
  // An infinite rate times zero elapsed time is not a number; the bucket is then full.
  RateLimiter limiter(std::numeric_limits<double>::infinity(), 2.0, 10, 600s);
  EXPECT_EQ(admitted(limiter, v4(10, 0, 0, 1), t0, 10), 10);
}

TEST(RateLimiter, ZeroSizedTableAdmitsNobody) {
  RateLimiter limiter(1.0, 1.0, 0, 600s);
  EXPECT_FALSE(limiter.check(v4(10, 0, 0, 1), t0));
}

}  // namespace
}  // namespace qb
