/*
 * Runs two periodic background loops, one for checkpointing the write-ahead log and one for
 * refreshing the search index. Each loop sleeps until its due time, fixes the next due time, then
 * awaits one job on the blocking executor, so jobs of one loop never overlap. Failed jobs are
 * logged and the loop goes on; it ends when the sleep reports a stop, not in the middle of a job.
 */
#include "main/workers.hpp"

#include "common/async/run_blocking.hpp"
#include "common/async/sleep.hpp"
#include "common/log.hpp"

namespace qb {

namespace asio = boost::asio;

SteadyClock::time_point next_tick(MissedTicks behaviour, SteadyClock::time_point due, SteadyClock::time_point now,
                                  SteadyClock::duration period) {
  // A tick up to 5 ms late counts as on time.
  if (behaviour == MissedTicks::burst || now <= due + std::chrono::milliseconds(5)) return due + period;
  // Stays on the grid of due times: with a period of 2 s, due at 10 s and now 15 s, the result is
  // 15 + 2 - 1 = 16 s. The period must not be zero, as it is the divisor.
  return now + period - (now - due) % period;
}

WalCycle wal_checkpoint_cycle(const Database& db, std::uint64_t threshold) {
  std::uint64_t before = wal_file_bytes(db);
  if (before < threshold) return WalBelowThreshold{};
  auto checkpoint = checkpoint_wal(db);
  if (!checkpoint) return std::move(checkpoint).error();
  // The size is read again here, after the checkpoint, to give the figure for afterwards.
  return WalCheckpointed{*checkpoint, before, wal_file_bytes(db)};
}

void log_wal_cycle(const WalCycle& cycle) {
  if (const auto* error = std::get_if<Error>(&cycle)) {
    QB_WARN(log::api, "wal checkpoint failed", {"error", error->message()});
  } else if (const auto* done = std::get_if<WalCheckpointed>(&cycle)) {
    // A busy database is no error: the checkpoint call succeeded, and a later cycle tries again.
    if (done->checkpoint.busy) {
      QB_WARN(log::api, "wal checkpoint deferred: database busy", {"wal_bytes", done->before});
    } else {
      QB_INFO(log::api, "wal truncated", {"before", done->before}, {"after", done->after},
              {"checkpointed", done->checkpoint.checkpointed_frames});
    }
  }
}

asio::awaitable<void> wal_checkpoint_worker(Database db, asio::any_io_executor blocking, std::stop_token stop,
                                            SteadyClock::duration period, std::uint64_t threshold) {
  auto due = SteadyClock::now();
  while (true) {
    if (!co_await async::sleep_until(due, stop)) co_return;
    // Set before the job runs, so its duration does not shift the schedule. A job that overruns
    // the period makes the next tick fire at once.
    due = next_tick(MissedTicks::burst, due, SteadyClock::now(), period);
    auto job = [db, threshold] { return wal_checkpoint_cycle(db, threshold); };
    auto task = async::blocking_task(blocking, std::move(job));
    auto cycle = co_await std::move(task);
    // The outer result tells whether the task itself failed; a checkpoint error travels inside the
    // cycle.
    if (!cycle) {
      log_wal_cycle(Error("wal checkpoint worker failed: " + cycle.error().message()));
    } else {
      log_wal_cycle(*cycle);
    }
  }
}

asio::awaitable<void> search_refresh_worker(std::function<Status()> refresh, asio::any_io_executor blocking,
                                            std::stop_token stop, SteadyClock::duration period) {
  auto due = SteadyClock::now();
  while (true) {
    if (!co_await async::sleep_until(due, stop)) co_return;
    due = next_tick(MissedTicks::skip, due, SteadyClock::now(), period);
    // The function is passed without a move because every later tick needs it again.
    auto task = async::blocking_task(blocking, refresh);
    auto result = co_await std::move(task);
    if (!result) {
      QB_ERROR(log::api, "Native search refresh worker failed", {"error", result.error().message()});
    } else if (!*result) {
      QB_ERROR(log::api, "Native search refresh failed", {"error", result->error().message()});
    }
  }
}

}  // namespace qb
