/*
 * Takes a torrent's preview entry through its life: a magnet is resolved into an entry, a session
 * and an added torrent, the caller gets a lease, and once no lease is left and the idle time has
 * passed, the reaper stops the engine and deletes the data. The fake engine's flags make single
 * steps hang, and its counters show which steps really ran. Copies of PreviewTorrents share one
 * table, so a coroutine working on a copy is visible through the fixture. Idle time follows the
 * manual clock, which tests advance, while the step limits run in real time. A resolve whose
 * result is dropped gives its lease back at once, so tests that need a live lease keep the result.
 */
#include "preview/torrents/preview_torrents.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/sleep.hpp"
#include "db/preview_bootstrap.hpp"
#include "preview/fake_engine.hpp"
#include "support/temp_dir.hpp"

namespace qb::preview::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PreviewTorrentsTest : public ::testing::Test {
 protected:
  PreviewTorrentsTest() {
    torrents = new_preview_torrents(dir.path() / "data", 180s);
    fs::create_directories(torrents.data_dir);
    torrents.engine = std::make_shared<FakeEngine>(engine);
    torrents.blocking = rt.blocking();
    torrents.now = [this] { return clock.now(); };
    // Short, because a test of a hanging step waits this long for real. Tests that must not run
    // into a limit raise it.
    torrents.limits.session_lock = 50ms;
    torrents.limits.session_start = 50ms;
    torrents.limits.add = 50ms;
    torrents.limits.engine_stop = 50ms;
    for (int n = 1; n <= 4; ++n)
      engine->catalog[hash_n(n).to_hex()] = fake_content(hash_n(n), "t" + std::to_string(n), {{"a.mkv", 100}});
  }
  // Opens the gate before draining, so that engine calls still waiting at it can finish.
  ~PreviewTorrentsTest() override {
    engine->gate.open();
    rt.drain();
  }

  // There are three outcomes: an error, success without a lease when create is false and nothing
  // is running, and success with a lease. Testing the outer result alone does not tell the last
  // two apart.
  PreviewResult<std::optional<PreviewLease>> resolve(int n, bool create) {
    return rt.run(resolve_preview_torrent(torrents, magnet_of(hash_n(n)), create));
  }
  // Takes the table's mutex, so it must not be called with that mutex held.
  std::size_t entries() {
    std::lock_guard lock(torrents.table->mutex);
    return torrents.table->torrents.size();
  }
  // Null when there is no entry. The returned pointer keeps the entry alive even if the reaper
  // removes it from the table meanwhile.
  std::shared_ptr<PreviewTorrent> entry(int n) {
    std::lock_guard lock(torrents.table->mutex);
    auto it = torrents.table->torrents.find(hash_n(n).to_hex());
    return it == torrents.table->torrents.end() ? nullptr : it->second;
  }
  // On an unexpected success it returns an empty text, so the caller's comparison fails too and
  // error() is not read from a result that has none.
  std::string upstream_text(PreviewResult<std::optional<PreviewLease>>& r) {
    EXPECT_FALSE(r);
    if (r) return {};
    EXPECT_EQ(r.error().kind, PreviewError::Kind::upstream);
    return r.error().error.report();
  }

  qb::test::TempDir dir;
  Runtime rt;
  ManualClock clock;
  std::shared_ptr<FakeEngineState> engine = std::make_shared<FakeEngineState>();
  PreviewTorrents torrents;
};

TEST_F(PreviewTorrentsTest, IdleNeedsNoLeaseAndTheWholeTimeout) {
  // Stands alone outside the table, so the idle rule is tested without an engine or a reaper.
  PreviewTorrent e(clock.now());
  EXPECT_FALSE(is_idle(e, 180s, clock.now() + 179s));
  EXPECT_TRUE(is_idle(e, 180s, clock.now() + 180s));
  e.take_lease(clock.now());
  EXPECT_FALSE(is_idle(e, 180s, clock.now() + 10000s));
  // Far longer than the timeout, but under a lease. If the release did not renew the last use, the
  // entry would be idle the moment it was let go.
  clock.advance(500s);
  e.release_lease(clock.now());
  // The release refreshed the last use.
  EXPECT_FALSE(is_idle(e, 180s, clock.now() + 179s));
  EXPECT_TRUE(is_idle(e, 180s, clock.now() + 180s));
  // The longest timeout is never reached, and never wraps into a short one.
  EXPECT_FALSE(is_idle(e, std::chrono::seconds::max(), clock.now() + std::chrono::hours(24 * 365 * 200)));
}

TEST_F(PreviewTorrentsTest, StatusWithoutCreationNeitherAddsNorCreates) {
  auto none = resolve(1, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(entries(), 0u);

  auto lease = resolve(1, true);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(*lease);
  EXPECT_EQ(entry(1)->usage().lease_count, 1u);
  // Dropping the lease lowers the count and leaves the entry, its session and its torrent in place
  // for the next caller.
  lease->reset();
  EXPECT_EQ(entry(1)->usage().lease_count, 0u);

  auto again = resolve(1, false);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(engine->sessions_created, 1);
  EXPECT_EQ(engine->torrents_added, 1);
}

TEST_F(PreviewTorrentsTest, RefusesBadMagnetsBeforeAnyEntry) {
  // A btmh topic is a v2 hash. The magnet is well formed but lacks the v1 hash by which the
  // entries are keyed.
  auto r = rt.run(resolve_preview_torrent(torrents, "magnet:?xt=urn:btmh:1220" + std::string(64, 'a'), true));
  EXPECT_EQ(upstream_text(r), "source must contain a BitTorrent v1 info hash");
  auto bad = rt.run(resolve_preview_torrent(torrents, "magnet:?xt=urn:btih:zz&x", true));
  EXPECT_NE(upstream_text(bad).find("invalid magnet"), std::string::npos);
  EXPECT_EQ(entries(), 0u);
}

TEST_F(PreviewTorrentsTest, SessionLimitRefusesNewTorrentsOnly) {
  torrents.max_sessions = 2;
  // The leases of both torrents are released at once, so the limit counts entries in the table and
  // not torrents in use.
  ASSERT_TRUE(resolve(1, true));
  ASSERT_TRUE(resolve(2, true));
  auto third = resolve(3, true);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, PreviewError::Kind::capacity);
  EXPECT_EQ(third.error().retry_after_seconds, 30u);
  // Resolving a torrent that already has an entry passes at the limit, since it adds nothing.
  EXPECT_TRUE(resolve(2, true));
}

TEST_F(PreviewTorrentsTest, DiskBudgetReachedExactlyRefuses) {
  {
    std::ofstream f(torrents.data_dir / "filler", std::ios::binary);
    f << std::string(100000, 'x');
  }
  std::uint64_t used = directory_usage(torrents.data_dir);
  ASSERT_GT(used, 0u);
  // A budget equal to the usage is already used up; one byte more, as set below, lets the resolve
  // through.
  torrents.max_disk_bytes = used;
  auto r = resolve(1, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PreviewError::Kind::capacity);
  // A measurement stands for a second, then the directory is walked again.
  torrents.max_disk_bytes = used + 1;
  EXPECT_TRUE(resolve(1, true));
  {
    std::ofstream f(torrents.data_dir / "more", std::ios::binary);
    f << std::string(100000, 'x');
  }
  // The new file puts the directory over the budget, but the clock has not moved, so the earlier
  // measurement still counts. After one second the third resolve sees the real usage.
  EXPECT_TRUE(resolve(2, true));
  clock.advance(1s);
  EXPECT_FALSE(resolve(3, true));
}

TEST_F(PreviewTorrentsTest, DirectoryUsageCountsAllocatedBlocksWithoutFollowingLinks) {
  fs::path root = dir.path() / "usage";
  fs::create_directories(root / "sub");
  int fd = ::open((root / "sub" / "sparse").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1 << 30), 0);  // 1 GiB apparent, no blocks
  ::close(fd);
  {
    std::ofstream big(dir.path() / "outside", std::ios::binary);
    big << std::string(1 << 20, 'y');
  }
  fs::create_symlink(dir.path() / "outside", root / "link");
  // Counting apparent sizes would give 1 GiB for the sparse file, and following the link would add
  // 1 MiB. The bound leaves room for the directories' own blocks.
  EXPECT_LT(directory_usage(root), 65536u);
  // A missing directory uses nothing, but a path that cannot be walked as a directory reports the
  // largest value, which reaches any budget instead of passing for empty.
  EXPECT_EQ(directory_usage(dir.path() / "missing"), 0u);
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(directory_usage(dir.path() / "file"), UINT64_MAX);
}

TEST_F(PreviewTorrentsTest, StepLimitsGiveTheirErrors) {
  engine->hang_add = true;
  auto slow_add = resolve(1, true);
  // Slow metadata counts as an upstream failure, while a slow session start or a busy lock is a
  // timeout that carries the name of its step.
  EXPECT_EQ(upstream_text(slow_add), "torrent metadata resolution timed out");

  engine->hang_create = true;
  auto slow_start = resolve(2, true);
  ASSERT_FALSE(slow_start);
  EXPECT_EQ(slow_start.error().kind, PreviewError::Kind::timeout);
  EXPECT_EQ(slow_start.error().label, "session start");
  EXPECT_EQ(entries(), 2u);  // both entries stay, at the stage they reached

  engine->hang_create = false;
  engine->hang_add = false;
  // The engine no longer hangs, so the held lock is the one thing that can stop the next resolve.
  auto held = try_lock_session(entry(1));
  ASSERT_TRUE(held);
  auto locked = resolve(1, true);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().label, "session lock");
}

// Whether a stream would start engine work, told without the session lock: only an entry whose torrent has its
// metadata counts.
TEST_F(PreviewTorrentsTest, ActiveTorrentNeedsAnEntryWithMetadata) {
  auto active = [&](int n) { return has_active_torrent(torrents, magnet_of(hash_n(n))); };
  EXPECT_FALSE(active(1));
  engine->hang_add = true;
  EXPECT_FALSE(resolve(1, true));
  engine->hang_create = true;
  EXPECT_FALSE(resolve(2, true));
  ASSERT_EQ(entries(), 2u);
  EXPECT_FALSE(active(1));  // a session but no torrent yet
  EXPECT_FALSE(active(2));  // an entry without a session
  engine->hang_add = false;
  engine->hang_create = false;
  ASSERT_TRUE(resolve(1, true));
  EXPECT_TRUE(active(1));
  // Held while a stream opens: still active.
  auto held = try_lock_session(entry(1));
  ASSERT_TRUE(held);
  EXPECT_TRUE(active(1));
  held.reset();
  // A magnet that cannot be read is simply not active; the check has no error to report.
  EXPECT_FALSE(has_active_torrent(torrents, "not a magnet"));
  EXPECT_FALSE(has_active_torrent(torrents, "magnet:?dn=nothing"));
  // Reaped: its engine is stopped and the entry gone.
  clock.advance(180s);
  rt.run_void(reap_idle_pass(torrents));
  EXPECT_FALSE(active(1));
}

TEST_F(PreviewTorrentsTest, AddFailureIsUpstreamAndRetriedLater) {
  // Hash 9 is not in the catalog, so the fake engine has no metadata to give for it.
  InfoHash unknown = hash_n(9);
  auto r = rt.run(resolve_preview_torrent(torrents, magnet_of(unknown), true));
  EXPECT_EQ(upstream_text(r), "no peers have this torrent");
  // The failed add left an entry with a session but no torrent, and a status request reports that
  // as nothing running, not as an error.
  auto status = rt.run(resolve_preview_torrent(torrents, magnet_of(unknown), false));
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
  engine->catalog[unknown.to_hex()] = fake_content(unknown, std::nullopt, {{"x", 1}});
  EXPECT_TRUE(rt.run(resolve_preview_torrent(torrents, magnet_of(unknown), true)));
  // The retry succeeded in the session that the failed attempt had created.
  EXPECT_EQ(engine->sessions_created, 1);
}

TEST_F(PreviewTorrentsTest, ConcurrentResolvesShareOneSessionAndTorrent) {
  auto both = [](PreviewTorrents t) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // Shared between two coroutines, and empty until the spawned one has finished. That makes "not
    // done" different from "done and failed".
    auto first = std::make_shared<std::optional<bool>>();
    asio::co_spawn(
        ex,
        [t, first]() -> asio::awaitable<void> {
          auto r = co_await resolve_preview_torrent(t, magnet_of(hash_n(1)), true);
          *first = r.has_value();
        },
        asio::detached);
    auto second = co_await resolve_preview_torrent(t, magnet_of(hash_n(1)), true);
    // The spawned resolve is detached, so nothing else waits for it; returning earlier would read
    // its result too soon.
    while (!first->has_value()) {
      asio::steady_timer timer(ex, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Counts the successes, so the expected 2 means that both callers got through, whichever took
    // the session lock first.
    co_return (second.has_value() ? 1 : 0) + (**first ? 1 : 0);
  };
  EXPECT_EQ(rt.run(both(torrents)), 2);
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(engine->sessions_created, 1);
  EXPECT_EQ(engine->torrents_added, 1);
}

TEST_F(PreviewTorrentsTest, BootstrapCacheIsReadAndWritten) {
  auto db = open_database(dir.path() / "q.db", 4);
  ASSERT_TRUE(db) << db.error().report();
  // The other tests leave the database unset, and resolving works there without a cache.
  torrents.database = *db;
  // A real info dictionary, so that the cache accepts it.
  std::string info = "d6:lengthi100e4:name5:a.mkv12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "e";
  InfoHash hash;
  // The hash has to be the SHA-1 of exactly these bytes, as for a real v1 torrent, or the cached
  // dictionary would not match its key.
  SHA1(reinterpret_cast<const unsigned char*>(info.data()), info.size(), hash.bytes.data());
  auto content = fake_content(hash, "a.mkv", {{"a.mkv", 100}});
  content.metadata->info_bytes = info;
  engine->catalog[hash.to_hex()] = content;

  ASSERT_TRUE(
      rt.run(resolve_preview_torrent(torrents, magnet_of(hash) + "&tr=http%3A%2F%2F127.0.0.1%2Fannounce", true)));
  ASSERT_EQ(engine->adds.size(), 1u);
  // Nothing is cached yet, so the first add goes out with the magnet's data alone, its tracker
  // percent-decoded.
  EXPECT_FALSE(engine->adds[0].torrent_bytes);
  EXPECT_EQ(engine->adds[0].trackers, std::vector<std::string>{"http://127.0.0.1/announce"});
  // The write is not awaited; wait for the row.
  std::optional<PreviewBootstrap> cached;
  // Up to two seconds in steps of 10 ms; a row that never comes fails the check after the loop.
  for (int i = 0; i < 200 && !cached; ++i) {
    auto found = load_preview_bootstrap(*db, hash);
    ASSERT_TRUE(found) << found.error().report();
    cached = *found;
    if (!cached) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(cached);

  // After a reap the next resolve adds from the cached bytes.
  clock.advance(1000s);
  rt.run_void(reap_idle_pass(torrents));
  ASSERT_EQ(entries(), 0u);
  ASSERT_TRUE(rt.run(resolve_preview_torrent(torrents, magnet_of(hash), true)));
  ASSERT_EQ(engine->adds.size(), 2u);
  ASSERT_TRUE(engine->adds[1].torrent_bytes);
  // The cache returns a minimal torrent file: the info dictionary wrapped as the single key of an
  // outer one. The info bytes have to be unchanged, since the hash is computed over them.
  EXPECT_EQ(*engine->adds[1].torrent_bytes, "d4:info" + info + "e");
}

TEST_F(PreviewTorrentsTest, ReaperTakesOnlyIdleEntries) {
  auto kept = resolve(1, true);
  ASSERT_TRUE(kept && *kept);
  ASSERT_TRUE(resolve(2, true));  // released at once
  // Stands for downloaded data, as the fake engine writes none. It is nested to show that the
  // whole tree is removed.
  fs::create_directories(torrents.data_dir / hash_n(2).to_hex() / "a");
  std::ofstream(torrents.data_dir / hash_n(2).to_hex() / "a" / "piece") << "data";

  clock.advance(179s);
  rt.run_void(reap_idle_pass(torrents));
  EXPECT_EQ(entries(), 2u);
  // 179 s were one too few; the next second completes the 180 and takes the entry without a lease.
  clock.advance(1s);
  rt.run_void(reap_idle_pass(torrents));
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(entry(1));  // its lease is live, however old
  EXPECT_FALSE(fs::exists(torrents.data_dir / hash_n(2).to_hex()));
  EXPECT_EQ(engine->sessions_stopped, 1);

  // The idle time counts from this release and not from the resolve long before, so the entry
  // lasts for another 179 s.
  kept->reset();
  clock.advance(179s);
  rt.run_void(reap_idle_pass(torrents));
  EXPECT_EQ(entries(), 1u);
  clock.advance(1s);
  rt.run_void(reap_idle_pass(torrents));
  EXPECT_EQ(entries(), 0u);
}

TEST_F(PreviewTorrentsTest, ReaperKeepsEntriesItCouldNotStopOrPurge) {
  ASSERT_TRUE(resolve(1, true));
  clock.advance(180s);
  // The stop runs into its 50 ms limit, and the pass has to end with the entry still in the table.
  engine->hang_stop = true;
  rt.run_void(reap_idle_pass(torrents));
  ASSERT_EQ(entries(), 1u);
  // The stop closed the torrent before it hung, as the engine's does; the engine was put back, so a status
  // request still finds the entry's torrent, which now reports that it is closed.
  EXPECT_EQ(engine->torrents_closed, 1);
  EXPECT_EQ(engine->sessions_stopped, 0);
  auto status = resolve(1, false);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status).torrent().stats().state, EngineState::error);
  EXPECT_FALSE((**status).torrent().open_stream(0, 0, 10, 10));
  status->reset();

  engine->hang_stop = false;
  // A download directory whose name the system refuses cannot be removed.
  torrents.data_dir = dir.path() / std::string(300, 'x');
  // The status request above renewed the last use, so the full timeout has to pass again before
  // the reaper looks at the entry.
  clock.advance(180s);
  rt.run_void(reap_idle_pass(torrents));
  // This time the engine stopped but the data could not be removed. The entry stays, so that a
  // later pass can try the removal again.
  ASSERT_EQ(entries(), 1u);
  EXPECT_EQ(engine->sessions_stopped, 1);
  // The engine is gone; a status request finds no torrent and a new resolve makes a new session.
  auto after = resolve(1, false);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  auto again = resolve(1, true);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(engine->sessions_created, 2);
  // Paused is the state of a freshly added torrent, so this is not the closed one from before.
  EXPECT_EQ((**again).torrent().stats().state, EngineState::paused);
}

TEST_F(PreviewTorrentsTest, ShutdownSkipsBusySessionsAndRefusesLaterResolves) {
  ASSERT_TRUE(resolve(1, true));
  ASSERT_TRUE(resolve(2, true));
  // Holding the lock stands for a request that is still working in the session.
  auto held = try_lock_session(entry(1));
  ASSERT_TRUE(held);
  rt.run_void(shutdown_preview(torrents));
  EXPECT_EQ(engine->sessions_stopped, 1);
  // Shutdown stops engines and leaves the table alone: the busy entry and the stopped one are both
  // still there.
  EXPECT_EQ(entries(), 2u);
  auto later = resolve(3, true);
  EXPECT_EQ(upstream_text(later), "service is shutting down");
}

TEST_F(PreviewTorrentsTest, AnAbandonedResolveGivesTheSessionLockBackAtOnce) {
  // Metadata that never comes while the test waits: only the caller's stop can end the first resolve early.
  torrents.limits.add = 10s;
  engine->hang_add = true;
  // Returns a text that names what went wrong, because the ASSERT macros contain a plain return,
  // which a coroutine may not have.
  auto both = [](PreviewTorrents t, std::shared_ptr<FakeEngineState> engine) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::stop_source caller;
    auto first = std::make_shared<std::optional<PreviewResult<std::optional<PreviewLease>>>>();
    asio::co_spawn(
        ex,
        [t, first, stop = caller.get_token()]() -> asio::awaitable<void> {
          first->emplace(co_await resolve_preview_torrent(t, magnet_of(hash_n(1)), true, stop));
        },
        asio::detached);
    // The first resolve holds the session lock and waits for metadata; its client goes away.
    while (engine->adds_begun == 0) co_await async::sleep_for(1ms, {});
    caller.request_stop();
    // Waits two seconds at most, well inside the ten of the metadata limit, so a resolve that ends
    // here was ended by the stop request.
    for (int i = 0; i < 2000 && !first->has_value(); ++i) co_await async::sleep_for(1ms, {});
    if (!first->has_value()) co_return "the first resolve went on after its client left";
    if (first->value()) co_return "the first resolve succeeded";
    std::string first_error = first->value().error().error.report();
    // A second client takes the lock at once and waits for the metadata itself.
    engine->hang_add = false;
    auto second = co_await resolve_preview_torrent(t, magnet_of(hash_n(1)), true);
    if (!second) co_return first_error + " / second: " + second.error().label + second.error().error.report();
    co_return first_error + " / second: leased";
  };
  EXPECT_EQ(rt.run(both(torrents, engine)), "the client went away / second: leased");
  // The entry stayed at the stage it reached: its session is reused.
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(engine->sessions_created, 1);
  // Two adds were begun and one was completed: the abandoned one left no torrent behind.
  EXPECT_EQ(engine->adds_begun, 2);
  EXPECT_EQ(engine->torrents_added, 1);
}

TEST_F(PreviewTorrentsTest, PurgeCountsMissingDirectoriesAsRemoved) {
  // Removal is about the end state, so a directory that was not there counts as success. The
  // second name is longer than file systems usually allow, which is a real error and not a missing
  // directory.
  EXPECT_TRUE(rt.run(purge_stream_data(rt.blocking(), dir.path() / "nothing")));
  EXPECT_FALSE(rt.run(purge_stream_data(rt.blocking(), dir.path() / std::string(300, 'x'))));
}

}  // namespace
}  // namespace qb::preview::test
