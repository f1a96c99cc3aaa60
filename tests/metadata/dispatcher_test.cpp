/*
 * Drives the metadata dispatcher end to end. Discoveries enter through a channel, the dispatcher
 * fetches info dictionaries from scripted local peers, and the results land in a temporary
 * database. Tests judge the outcome by the shared counters, the stored rows and the number of
 * connections each peer saw. A test adjusts config_ first, then calls start(), alternates send()
 * with settle(), and closes with finish(); counters are compared only after settle(), when nothing
 * is still under way.
 */
#include "metadata/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/bencode.hpp"
#include "db/database.hpp"
#include "db/preview_bootstrap.hpp"
#include "db/torrent_reads.hpp"
#include "metadata/fake_peer.hpp"
#include "metadata/runtime_fixture.hpp"
#include "metadata/wire_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qb {
namespace {

using testing::FakePeer;
using testing::PeerScript;
using testing::sha1_hash;

// Builds a dictionary whose number of piece hashes fits the length, rounding up: 1000 bytes give
// (1000 + 16383) / 16384 = 1 hash, 123456 bytes give 8, so 160 bytes of `pieces`. The hashes are
// filler, as the content itself is not downloaded here. The keys are in the sorted order that
// bencode requires.
std::string single_file_info(const std::string& name, std::int64_t length) {
  return bencode::encode(bencode::Value(bencode::Dict{
      {"length", bencode::Value(length)},
      {"name", bencode::Value(name)},
      {"piece length", bencode::Value(16384)},
      {"pieces", bencode::Value(std::string(20 * static_cast<std::size_t>((length + 16383) / 16384), 'p'))}}));
}

struct Torrent {
  // Must stay declared before `hash`: members are initialized in order of declaration, and the
  // hash is computed from this string.
  std::string metadata;
  InfoHash hash;
  explicit Torrent(const std::string& name, std::int64_t length = 1000)
      : metadata(single_file_info(name, length)), hash(sha1_hash(metadata)) {}
};

// A snapshot of the four counters, compared as a whole so that a test also notices a counter that
// should not have moved. An attempt is one resolution of a hash, however many peers it tries.
struct Counts {
  std::uint64_t attempts, successes, failures, indexed;
  bool operator==(const Counts&) const = default;
};

// Lets gtest print readable numbers when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{attempts " << c.attempts << ", successes " << c.successes << ", failures " << c.failures
            << ", indexed " << c.indexed << "}";
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(dir_ / "qb.db", 16);
    ASSERT_TRUE(db.has_value()) << db.error().report();
    db_.emplace(std::move(*db));
    // One second keeps the tests with silent peers short.
    config_.peer_timeout_seconds = 1;
  }

  void start() {
    channel_ = std::make_shared<async::Channel<Discovery>>(64);
    DispatcherHooks hooks;
    // Called once for each discovery, whether it was dropped or resolved. The count changes under
    // the mutex, so settle() can't miss the wakeup between checking and waiting.
    hooks.discovery_done = [this] {
      std::lock_guard lock(mutex_);
      ++done_discoveries_;
      changed_.notify_all();
    };
    // use_future turns the end of the coroutine into a future, on which finish() can wait from the
    // test's thread.
    done_ = boost::asio::co_spawn(
        rt_.io(), run_metadata_dispatcher(channel_, *db_, stats_, config_, 3600, rt_.blocking(), {}, std::move(hooks)),
        boost::asio::use_future);
  }

  // try_send does not wait: a full or closed channel fails the test here. `sent_` is touched by
  // the test's thread only, while the hook changes the other count.
  void send(const InfoHash& hash, std::vector<NetAddress> peers) {
    ASSERT_EQ(channel_->try_send(Discovery{hash, std::move(peers)}), async::TrySend::sent);
    ++sent_;
  }

  Counts counts() const {
    return {stats_->metadata_attempts.load(), stats_->metadata_successes.load(), stats_->metadata_failures.load(),
            stats_->torrents_indexed.load()};
  }

  // Waits (bounded) until every discovery sent is dropped or resolved: no resolver runs that could still count.
  Counts settle() {
    std::unique_lock lock(mutex_);
    // EXPECT instead of ASSERT, because gtest's fatal assertions return without a value and this
    // function has to return one. The predicate is checked before the first wait, so discoveries
    // that are already done cost no time.
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done_discoveries_ == sent_; }))
        << done_discoveries_ << " of " << sent_ << " discoveries done";
    return counts();
  }

  // Closing the channel is what tells the dispatcher to end, and the wait proves that it does.
  void finish() {
    channel_->close();
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  // Declared first and therefore destroyed last, after the database inside it has been closed.
  qb::test::TempDir dir_;
  std::optional<Database> db_;
  // Before the runtime, so that they outlive any resolver still reporting.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t sent_ = 0;
  std::uint64_t done_discoveries_ = 0;  // reported by the dispatcher, under mutex_
  testing::Runtime rt_;
  std::shared_ptr<CrawlerStats> stats_ = std::make_shared<CrawlerStats>();
  MetadataConfig config_;
  std::shared_ptr<async::Channel<Discovery>> channel_;
  std::future<void> done_;
};

TEST_F(DispatcherTest, StoresFetchedTorrentsAndCountsOutcomes) {
  Torrent good("Good.Movie.2021.1080p.mkv", 123456), bad("unfetchable");
  FakePeer seeder(PeerScript::serve, good.hash, good.metadata);
  FakePeer rejecter(PeerScript::reject, bad.hash, bad.metadata);
  // Answers the handshake with the expected hash but serves another torrent's dictionary, so only
  // the check of the received bytes can expose it.
  FakePeer liar(PeerScript::serve, bad.hash, Torrent("another torrent").metadata);
  start();
  send(good.hash, {testing::closed_port(), seeder.address()});
  send(bad.hash, {rejecter.address(), liar.address()});
  send(Torrent("no peers").hash, {});
  // Two attempts for three discoveries: the one without peers is dropped before it counts. The
  // good hash succeeds through its second peer, the bad one fails after both of its peers.
  EXPECT_EQ(settle(), (Counts{2, 1, 1, 1}));

  auto stored = torrent_detail(*db_, good.hash.to_hex());
  // Two layers: the outer one tells whether the query worked, the inner one whether there was a
  // row. The unknown hash below passes the first and is empty in the second.
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  const TorrentSummary& t = **stored;
  EXPECT_EQ(t.name, "Good.Movie.2021.1080p.mkv");
  EXPECT_EQ(t.source, "dht");
  EXPECT_EQ(t.total_size, 123456u);
  ASSERT_TRUE(t.files.has_value());
  EXPECT_EQ(*t.files, (std::vector<FileRecord>{{"Good.Movie.2021.1080p.mkv", 123456}}));
  EXPECT_EQ(has_metadata(*db_, bad.hash).value(), false);
  auto unknown = torrent_detail(*db_, bad.hash.to_hex());
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());

  // The preview cache holds the dictionary and the peers, the serving one first.
  auto cached = load_preview_bootstrap(*db_, good.hash);
  ASSERT_TRUE(cached.has_value() && cached->has_value());
  EXPECT_EQ((*cached)->torrent_bytes, "d4:info" + good.metadata + "e");
  ASSERT_EQ((*cached)->peers.size(), 2u);
  // The seeder was second in the discovery, after the closed port, and has moved to the front.
  EXPECT_EQ((*cached)->peers[0].port, seeder.address().port);

  // Stored with its files: a new discovery ends at the stored check, without a new attempt.
  send(good.hash, {seeder.address()});
  EXPECT_EQ(settle(), (Counts{2, 1, 1, 1}));
  EXPECT_EQ(seeder.connections(), 1);
  finish();
}

TEST_F(DispatcherTest, OneResolutionPerHashAtATime) {
  Torrent slow("slow");
  FakePeer staller(PeerScript::stall, slow.hash, slow.metadata);
  start();
  send(slow.hash, {staller.address()});
  send(slow.hash, {staller.address()});  // dropped: the first is still under way
  // Both discoveries are waited for, but the dropped one leaves no trace in the counters. The
  // attempt that ran fails when the peer timeout of one second expires.
  EXPECT_EQ(settle(), (Counts{1, 0, 1, 0}));
  EXPECT_EQ(staller.connections(), 1);
  send(slow.hash, {staller.address()});  // the first has ended: resolved again
  EXPECT_EQ(settle(), (Counts{2, 0, 2, 0}));
  EXPECT_EQ(staller.connections(), 2);
  finish();
}

TEST_F(DispatcherTest, OverallDeadline) {
  // The peer timeout is as long as settle() is willing to wait, so the overall limit of one second
  // has to be what ends this resolution.
  config_.peer_timeout_seconds = 30;
  config_.timeout_seconds = 1;
  Torrent slow("slow");
  FakePeer staller(PeerScript::stall, slow.hash, slow.metadata);
  start();
  send(slow.hash, {staller.address()});
  EXPECT_EQ(settle(), (Counts{1, 0, 1, 0}));
  finish();
}

TEST_F(DispatcherTest, RefusedTorrentIsNotFetchedAgain) {
  // Two files where one is allowed: every peer serves these verified bytes, and every time they are refused.
  std::string two_files = bencode::encode(bencode::Value(bencode::Dict{
      {"files", bencode::Value(bencode::List{
                    bencode::Value(bencode::Dict{{"length", bencode::Value(1)},
                                                 {"path", bencode::Value(bencode::List{bencode::Value("a")})}}),
                    bencode::Value(bencode::Dict{{"length", bencode::Value(1)},
                                                 {"path", bencode::Value(bencode::List{bencode::Value("b")})}})})},
      {"name", bencode::Value("two")},
      {"piece length", bencode::Value(16384)},
      {"pieces", bencode::Value(std::string(20, 'p'))}}));
  InfoHash hash = sha1_hash(two_files);
  FakePeer first(PeerScript::serve, hash, two_files);
  FakePeer second(PeerScript::serve, hash, two_files);
  config_.max_files = 1;
  // With one peer at a time, the second is contacted only if the dispatcher goes on after the
  // refusal. Tried side by side, both could be connected before the first answer was judged.
  config_.peer_attempt_concurrency = 1;
  start();
  send(hash, {first.address(), second.address()});
  EXPECT_EQ(settle(), (Counts{1, 0, 1, 0}));
  // The refusal ends the resolution: the next peer would serve the same bytes.
  EXPECT_EQ(first.connections(), 1);
  EXPECT_EQ(second.connections(), 0);

  // Announced again within the time to live: dropped before any attempt.
  send(hash, {second.address()});
  // A different hash without peers goes through as well, and leaves the counters as they were.
  send(Torrent("other").hash, {});
  EXPECT_EQ(settle(), (Counts{1, 0, 1, 0}));
  EXPECT_EQ(second.connections(), 0);
  finish();
}

TEST_F(DispatcherTest, StoreFailures) {
  Torrent a("a"), b("b");
  FakePeer seeder_a(PeerScript::serve, a.hash, a.metadata);
  FakePeer seeder_b(PeerScript::serve, b.hash, b.metadata);
  // The upsert fails: a failure, nothing stored.
  db_->set_statement_fault([](std::string_view sql) -> std::optional<int> {
    // The fault is chosen by the beginning of the SQL text, so rewording that statement in the
    // database code means changing the prefix here. The same holds for the second fault below.
    if (sql.starts_with("INSERT INTO torrent_files")) return 10;  // SQLITE_IOERR
    return std::nullopt;
  });
  start();
  send(a.hash, {seeder_a.address()});
  EXPECT_EQ(settle(), (Counts{1, 0, 1, 0}));
  // The insertion of the file list failed, and the torrent must not be left behind as known
  // without it.
  EXPECT_FALSE(has_metadata(*db_, a.hash).value());

  // Only the preview cache fails: the torrent is stored and counted as a success.
  db_->set_statement_fault([](std::string_view sql) -> std::optional<int> {
    if (sql.starts_with("INSERT INTO preview_bootstrap")) return 10;
    return std::nullopt;
  });
  send(b.hash, {seeder_b.address()});
  EXPECT_EQ(settle(), (Counts{2, 1, 1, 1}));
  db_->set_statement_fault(nullptr);
  EXPECT_TRUE(has_metadata(*db_, b.hash).value());
  auto cached = load_preview_bootstrap(*db_, b.hash);
  ASSERT_TRUE(cached.has_value());
  // The lookup itself works and finds nothing, which tells a missing cache entry from a broken
  // read.
  EXPECT_FALSE(cached->has_value());
  finish();
}

}  // namespace
}  // namespace qb
