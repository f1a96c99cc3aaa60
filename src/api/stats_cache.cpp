/*
 * Guards the last counts with one mutex and hands the refresh to the first visitor that finds them
 * due.
 */
#include "api/stats_cache.hpp"

namespace qb::api {

DatabaseStatsCache::Visit DatabaseStatsCache::visit(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Visit visit;
  bool due = !last_refresh_ || now - *last_refresh_ >= refresh_after;
  if (due && !refreshing_) {
    refreshing_ = true;
    visit.start_refresh = true;
  }
  if (last_refresh_) visit.stats = stats_;
  return visit;
}

void DatabaseStatsCache::finish_refresh(std::optional<DatabaseStats> stats, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  refreshing_ = false;
  // A failure leaves last_refresh_ as it was, so the next visit may start another refresh at once.
  if (stats) {
    stats_ = *stats;
    last_refresh_ = now;
  }
}

}  // namespace qb::api
