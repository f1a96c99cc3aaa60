#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "db/database.hpp"
#include "db/wal.hpp"

namespace qb {

using SteadyClock = std::chrono::steady_clock;

// How an interval schedules its next tick after the tick due at `due` fired at `now`.
enum class MissedTicks {
  burst,  // every missed tick fires, one after another, until the schedule has caught up
  skip,   // one late tick fires, then the schedule resumes at the next multiple of the period
};
SteadyClock::time_point next_tick(MissedTicks behaviour, SteadyClock::time_point due, SteadyClock::time_point now,
                                  SteadyClock::duration period);

inline constexpr std::uint64_t wal_checkpoint_threshold = 1073741824;  // 1 GiB
inline constexpr SteadyClock::duration wal_checkpoint_period = std::chrono::seconds(300);
inline constexpr SteadyClock::duration search_refresh_period = std::chrono::seconds(2);

struct WalBelowThreshold {};
struct WalCheckpointed {
  WalCheckpoint checkpoint;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};
using WalCycle = std::variant<WalBelowThreshold, WalCheckpointed, Error>;

// One cycle's blocking job: truncates the write-ahead log once it holds at least `threshold` bytes.
WalCycle wal_checkpoint_cycle(const Database& db, std::uint64_t threshold);

// Logs what a cycle found (nothing below the threshold).
void log_wal_cycle(const WalCycle& cycle);

// Every 300 s (first at once) runs one cycle on `blocking` and logs its outcome; ends when `stop` is
// requested. Failures never end it.
boost::asio::awaitable<void> wal_checkpoint_worker(Database db, boost::asio::any_io_executor blocking,
                                                   std::stop_token stop,
                                                   SteadyClock::duration period = wal_checkpoint_period,
                                                   std::uint64_t threshold = wal_checkpoint_threshold);

// Every 2 s (first at once, late ticks skipped) runs `refresh` on `blocking`: ERROR "Native search refresh
// failed" when it fails, "Native search refresh worker failed" when its task does. Ends when `stop` is
// requested.
boost::asio::awaitable<void> search_refresh_worker(std::function<Status()> refresh,
                                                   boost::asio::any_io_executor blocking, std::stop_token stop,
                                                   SteadyClock::duration period = search_refresh_period);

}  // namespace qb
