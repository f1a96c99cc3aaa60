#include "metadata/open_files.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qb {
namespace {

TEST(OpenFilesTest, RaisesTheSoftLimitOrBoundsConcurrency) {
  MetadataConfig defaults;  // 384 resolvers of 4 attempts, 16 database steps
  constexpr std::uint64_t needed = 384 * 4 + 1024 + 16 * 8;
  constexpr std::uint64_t reserve = 1024 + 16 * 8;
  constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t soft, hard;
    std::uint64_t new_soft, concurrency;
  } cases[] = {
      {1024, 1048576, needed, 384},           // raised to what is needed
      {1024, unlimited, needed, 384},         // no hard limit
      {65536, 1048576, 65536, 384},           // already enough: left alone
      {1024, 2048, 2048, (2048 - 1024) / 4},  // hard limit short: bounded
      // A limit below twice the reserve keeps half of it for everything else, so resolvers still run.
      {1024, 1024, 1024, 512 / 4},
      {256, 256, 256, 128 / 4},
      {2, 2, 2, 1},
      {needed - 1, needed - 1, needed - 1, (needed - 1 - reserve) / 4},  // one short
  };
  for (const Case& c : cases) {
    OpenFilePlan plan = plan_open_files(defaults, c.soft, c.hard);
    EXPECT_EQ(plan.needed, needed);
    EXPECT_EQ(plan.soft_limit, c.new_soft) << c.soft << " " << c.hard;
    EXPECT_EQ(plan.concurrency, c.concurrency) << c.soft << " " << c.hard;
  }

  // Sockets per resolver never exceed the attempts it makes; huge settings saturate instead of wrapping.
  MetadataConfig odd;
  odd.peer_attempts = 2;
  odd.peer_attempt_concurrency = 50;
  EXPECT_EQ(plan_open_files(odd, 1024, unlimited).needed, 384 * 2 + reserve);
  odd.concurrency = unlimited;
  OpenFilePlan huge = plan_open_files(odd, 1024, 1048576);
  EXPECT_EQ(huge.needed, unlimited);
  EXPECT_EQ(huge.soft_limit, 1048576u);
  EXPECT_EQ(huge.concurrency, (1048576 - reserve) / 2);
}

}  // namespace
}  // namespace qb
