#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "db/torrent_reads.hpp"

namespace qb::api {

// The database counts served by /api/v1/stats. Counting is slow, so requests read the last result and at
// most one refresh runs at a time, started by a request once the result is a minute old.
class DatabaseStatsCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration refresh_after = std::chrono::seconds(60);

  struct Visit {
    std::optional<DatabaseStats> stats;  // absent until the first successful refresh
    bool start_refresh = false;          // the caller starts the one refresh and reports back with finish_refresh
  };

  // One request's look at the cache at `now`.
  Visit visit(Clock::time_point now);
  // The refresh ended: with new counts stored at `now`, or failed (the cache keeps what it had).
  void finish_refresh(std::optional<DatabaseStats> stats, Clock::time_point now);

 private:
  std::mutex mutex_;  // held for a few field reads and writes, never across a wait
  std::optional<Clock::time_point> last_refresh_;
  DatabaseStats stats_;
  bool refreshing_ = false;
};

}  // namespace qb::api
