/*
 * Tests the periodic workers from the inside out: first the arithmetic of the next tick, then a
 * single checkpoint cycle of the write-ahead log and the line it logs, then the two endless loops.
 * The loops run as coroutines on a local io_context, with a one-thread pool for their blocking
 * work, and end through a stop token. Log output is read by capturing stdout, so the capture has
 * to start before the code under test runs.
 */
#include "main/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/log.hpp"
#include "db/temp_dir.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// With a period of 2s, burst gives due + 2s however late it is. Skip gives the first point of the
// schedule after now: due at 2s and seen at 5s, the points are 4s, 6s and 8s, so 6s is next; seen
// at exactly 6s, that point is already used up and 8s is next.
TEST(Workers, NextTickBurstsOrSkips) {
  const SteadyClock::time_point t0{100s};
  struct Case {
    MissedTicks behaviour;
    SteadyClock::duration due_at;  // from t0
    SteadyClock::duration now_at;
    SteadyClock::duration next_at;
  } cases[] = {
      {MissedTicks::burst, 0s, 0s, 2s}, {MissedTicks::burst, 0s, 5s, 2s},  // late: the missed ticks follow at once
      {MissedTicks::skip, 0s, 0s, 2s},  {MissedTicks::skip, 0s, 4ms, 2s},  // a few milliseconds late counts as on time
      {MissedTicks::skip, 2s, 5s, 6s},  // the late tick fires, the next one falls on the schedule
      {MissedTicks::skip, 2s, 6s, 8s},  {MissedTicks::skip, 2s, 2s + 500ms, 4s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick(c.behaviour, t0 + c.due_at, t0 + c.now_at, 2s), t0 + c.next_at)
        << static_cast<int>(c.behaviour) << " " << (c.now_at - c.due_at).count();
  }
}

TEST(Workers, WalCycleThreshold) {
  testing::TempDir dir;
  auto db = open_database(dir / "q.db", 16);
  ASSERT_TRUE(db);
  ASSERT_TRUE(checkpoint_wal(*db));  // start from an empty log
  // An empty log has 0 bytes and so stays below even the smallest useful threshold of 1.
  EXPECT_TRUE(std::holds_alternative<WalBelowThreshold>(wal_checkpoint_cycle(*db, 1)));
  {
    // The block ends the lease before the log is measured and checkpointed. The random blob of
    // 100000 bytes makes sure that the log has grown.
    auto lease = db->lease();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->execute("CREATE TABLE filler(x); INSERT INTO filler VALUES (randomblob(100000));"));
  }
  std::uint64_t size = wal_file_bytes(*db);
  ASSERT_GT(size, 0u);
  // The threshold is inclusive: with size + 1 the log is left alone, with exactly size it is
  // checkpointed.
  EXPECT_TRUE(std::holds_alternative<WalBelowThreshold>(wal_checkpoint_cycle(*db, size + 1)));
  auto cycle = wal_checkpoint_cycle(*db, size);
  ASSERT_TRUE(std::holds_alternative<WalCheckpointed>(cycle));
  const auto& done = std::get<WalCheckpointed>(cycle);
  EXPECT_FALSE(done.checkpoint.busy);
  EXPECT_EQ(done.before, size);
  // Zero bytes means that the file itself was truncated, not merely that its pages were copied
  // into the database.
  EXPECT_EQ(done.after, 0u);
  EXPECT_EQ(wal_file_bytes(*db), 0u);
}

TEST(Workers, WalCycleEvents) {
  log::init(log::Filter::default_filter(), false);
  struct Case {
    WalCycle cycle;
    std::string line;  // empty: nothing logged
  } cases[] = {
      {WalBelowThreshold{}, ""},
      {Error("database is locked"), " WARN quillbarrow::api: wal checkpoint failed error=database is locked\n"},
      {WalCheckpointed{{true, 10, 4}, 1073741824, 1073741824},
       " WARN quillbarrow::api: wal checkpoint deferred: database busy wal_bytes=1073741824\n"},
      {WalCheckpointed{{false, 10, 10}, 1073741824, 0},
       " INFO quillbarrow::api: wal truncated before=1073741824 after=0 checkpointed=10\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    log_wal_cycle(c.cycle);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The empty case needs its own comparison, since every string ends with the empty string.
    // Other lines are matched by their end, which leaves whatever precedes the level out of the
    // test.
    if (c.line.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(out.ends_with(c.line)) << out;
    }
  }
}

// The worker has to outlive both kinds of failure, a returned error and an exception: calls 1 and
// 2 fail, call 3 succeeds and call 4 asks for the stop.
TEST(Workers, RefreshWorkerLogsFailuresAndStopsWhenAsked) {
  log::init(log::Filter::default_filter(), false);
  asio::io_context io;
  asio::thread_pool pool(1);
  std::atomic<int> calls = 0;
  std::stop_source stop;
  auto refresh = [&]() -> Status {
    int n = ++calls;
    if (n == 1) return Error("Native search index lock poisoned");
    if (n == 2) throw std::runtime_error("broken");
    // Asking from within the call makes the count exact: the worker finds the request when this
    // call returns, before it could start a fifth.
    if (n == 4) stop.request_stop();
    return {};
  };
  ::testing::internal::CaptureStdout();
  bool ended = false;
  asio::co_spawn(io, search_refresh_worker(refresh, pool.get_executor(), stop.get_token(), 1ms),
                 [&](std::exception_ptr) { ended = true; });
  // run_for returns early once the context has no work left, so the 10s only bound a worker that
  // hangs.
  io.run_for(10s);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ended);
  EXPECT_EQ(calls, 4);
  EXPECT_NE(out.find("ERROR quillbarrow::api: Native search refresh failed error=Native search index lock poisoned\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ERROR quillbarrow::api: Native search refresh worker failed error=blocking task panicked: "
                     "broken\n"),
            std::string::npos)
      << out;
}

TEST(Workers, WalWorkerRunsAtOnceAndStops) {
  testing::TempDir dir;
  auto db = open_database(dir / "q.db", 16);
  ASSERT_TRUE(db);
  {
    auto lease = db->lease();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->execute("CREATE TABLE filler(x); INSERT INTO filler VALUES (randomblob(100000));"));
  }
  log::init(log::Filter::default_filter(), false);
  asio::io_context io;
  asio::thread_pool pool(1);
  std::stop_source stop;
  ::testing::internal::CaptureStdout();
  bool ended = false;
  // With an interval of one hour the truncation can only come from the first cycle, and the
  // threshold of 1 byte lets any log that isn't empty qualify.
  asio::co_spawn(io, wal_checkpoint_worker(*db, pool.get_executor(), stop.get_token(), 1h, 1),
                 [&](std::exception_ptr) { ended = true; });
  // Runs the loop in slices of 5ms, at most 1000 of them or about 5s, and leaves as soon as the
  // log file is empty.
  for (int i = 0; i < 1000 && wal_file_bytes(*db) != 0; ++i) io.run_for(5ms);  // the first cycle runs at once
  stop.request_stop();
  // By now the worker has an hour to wait; it ends within these 5s only if the stop request
  // interrupts that wait.
  io.run_for(5s);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ended);
  EXPECT_NE(out.find("INFO quillbarrow::api: wal truncated before="), std::string::npos) << out;
  EXPECT_EQ(wal_file_bytes(*db), 0u);
}

}  // namespace
}  // namespace qb
