#include "api/stats_cache.hpp"

#include <gtest/gtest.h>

namespace qb::api {
namespace {

using namespace std::chrono_literals;
using Clock = DatabaseStatsCache::Clock;

TEST(DatabaseStatsCache, OneRefreshAtATimeAndOnlyWhenDue) {
  DatabaseStatsCache cache;
  const Clock::time_point t0{1000s};

  auto first = cache.visit(t0);
  EXPECT_FALSE(first.stats);
  EXPECT_TRUE(first.start_refresh);
  auto concurrent = cache.visit(t0);  // the refresh is still running
  EXPECT_FALSE(concurrent.stats);
  EXPECT_FALSE(concurrent.start_refresh);

  cache.finish_refresh(DatabaseStats{3, 7, 4096}, t0 + 1s);
  auto cached = cache.visit(t0 + 1s);
  ASSERT_TRUE(cached.stats);
  EXPECT_EQ(cached.stats->torrents, 3u);
  EXPECT_EQ(cached.stats->files, 7u);
  EXPECT_EQ(cached.stats->database_bytes, 4096u);
  EXPECT_FALSE(cached.start_refresh);

  EXPECT_FALSE(cache.visit(t0 + 1s + 59s).start_refresh);
  auto due = cache.visit(t0 + 1s + 60s);  // exactly a minute: due, still answered from the old counts
  EXPECT_TRUE(due.start_refresh);
  EXPECT_EQ(due.stats->torrents, 3u);
  EXPECT_FALSE(cache.visit(t0 + 1s + 61s).start_refresh);

  cache.finish_refresh(DatabaseStats{4, 8, 8192}, t0 + 62s);
  EXPECT_EQ(cache.visit(t0 + 62s).stats->torrents, 4u);
}

TEST(DatabaseStatsCache, FailedRefreshKeepsWhatItHad) {
  DatabaseStatsCache cache;
  const Clock::time_point t0{5000s};
  ASSERT_TRUE(cache.visit(t0).start_refresh);
  cache.finish_refresh(std::nullopt, t0);
  auto retry = cache.visit(t0);  // nothing counted yet: every request tries again, no back-off
  EXPECT_FALSE(retry.stats);
  EXPECT_TRUE(retry.start_refresh);
  cache.finish_refresh(DatabaseStats{1, 1, 1}, t0 + 1s);

  ASSERT_TRUE(cache.visit(t0 + 61s).start_refresh);
  cache.finish_refresh(std::nullopt, t0 + 62s);
  auto kept = cache.visit(t0 + 62s);
  ASSERT_TRUE(kept.stats);
  EXPECT_EQ(kept.stats->torrents, 1u);
  EXPECT_TRUE(kept.start_refresh);  // the last success is still more than a minute old
}

}  // namespace
}  // namespace qb::api
