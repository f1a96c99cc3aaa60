// The fetcher against real, independent peers: libtorrent sessions seeding on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "db/database.hpp"
#include "db/preview_bootstrap.hpp"
#include "db/torrent_reads.hpp"
#include "metadata/dispatcher.hpp"
#include "metadata/fake_peer.hpp"
#include "metadata/peer_fetch.hpp"
#include "metadata/runtime_fixture.hpp"
#include "metadata/seeder_process.hpp"
#include "support/temp_dir.hpp"

namespace qb {
namespace {

// Only the exact value "true" counts. getenv returns null for an unset variable, so that is tested
// before a string is built from it.
bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Works on a copy, so the seeder's own listing keeps its order for other comparisons.
std::vector<FileRecord> sorted(std::vector<FileRecord> files) {
  std::sort(files.begin(), files.end(), [](const FileRecord& a, const FileRecord& b) { return a.path < b.path; });
  return files;
}

// Follows discoveries all the way: through the channel to the dispatcher, from there to the
// seeders, and into the database, whose rows are then compared with what the seeders say they
// hold.
TEST(LibtorrentSeedersTest, EveryTorrentIsStoredAsTheSeederHasIt) {
  // A missing library fails the test in CI, where a skip could go unnoticed, and only skips it
  // elsewhere.
  if (!testing::libtorrent_available()) {
    if (in_ci()) FAIL() << "python3-libtorrent is not installed";
    GTEST_SKIP() << "python3-libtorrent is not installed";
  }
  test::TempDir dir;
  testing::SeederProcess seeders(dir.path() / "seeds", {"--torrents", "24", "--hybrid", "--seeders", "3"});
  ASSERT_TRUE(seeders.ready()) << "the seeders did not start";
  auto db = open_database(dir.path() / "qb.db", 16);
  ASSERT_TRUE(db.has_value()) << db.error().report();

  testing::Runtime rt(4);
  auto stats = std::make_shared<CrawlerStats>();
  // The capacity is well above the 24 torrents asked for, so each try_send below can succeed
  // without waiting for the dispatcher to take something out.
  auto channel = std::make_shared<async::Channel<Discovery>>(256);
  MetadataConfig config;
  config.peer_timeout_seconds = 10;
  config.timeout_seconds = 30;
  auto done = boost::asio::co_spawn(rt.io(), run_metadata_dispatcher(channel, *db, stats, config, 3600, rt.blocking()),
                                    boost::asio::use_future);
  // A dead address before the real seeder: the next attempt of the chunk still wins.
  NetAddress dead = testing::closed_port();
  for (const auto& t : seeders.torrents())
    ASSERT_EQ(channel->try_send(Discovery{t.info_hash, {dead, seeders.seeders()[t.seeders.front()]}}),
              async::TrySend::sent);
  // Closing the channel lets the dispatcher return once it has taken what was queued. Its return
  // is not treated as the end of all fetches, which is why the counters are polled next.
  channel->close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  const std::uint64_t n = seeders.torrents().size();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Each discovery ends as a success or a failure, so the sum reaches n when all are settled. The
  // deadline stops a stuck fetch from hanging the test; the expectations below then show what is
  // missing.
  while (stats->metadata_successes + stats->metadata_failures < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Every discovery names two addresses, yet attempts equals n: it counts resolutions, not
  // connections to peers.
  EXPECT_EQ(stats->metadata_attempts.load(), n);
  EXPECT_EQ(stats->metadata_successes.load(), n);
  EXPECT_EQ(stats->metadata_failures.load(), 0u);
  EXPECT_EQ(stats->torrents_indexed.load(), n);

  bool saw_hybrid_pad = false;
  for (const auto& t : seeders.torrents()) {
    auto stored = torrent_detail(*db, t.info_hash.to_hex());
    // The outer value tells whether the query worked, the inner one whether the torrent was found.
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << t.name;
    const TorrentSummary& s = **stored;
    EXPECT_EQ(s.name, t.name);
    EXPECT_EQ(s.source, "dht");
    ASSERT_TRUE(s.files.has_value());
    // The database gives the files in path order, so the seeder's list is sorted before comparing.
    EXPECT_EQ(*s.files, sorted(t.files)) << t.name;
    std::uint64_t total = 0;
    for (const auto& f : t.files) total += f.size;
    EXPECT_EQ(s.total_size, total) << t.name;
    for (const auto& f : t.files) saw_hybrid_pad |= t.hybrid && f.path.starts_with(".pad/");
    auto cached = load_preview_bootstrap(*db, t.info_hash);
    ASSERT_TRUE(cached.has_value() && cached->has_value()) << t.name;
    ASSERT_FALSE((*cached)->peers.empty());
    // The cached peer has to be the seeder that delivered the metadata, not the dead address
    // listed before it.
    EXPECT_EQ((*cached)->peers[0].port, seeders.seeders()[t.seeders.front()].port);
  }
  // Guards the test's own input: if no hybrid torrent had pad files, the comparisons above would
  // pass without covering them.
  EXPECT_TRUE(saw_hybrid_pad) << "the hybrid torrent should list its pad files";
}

// One attempt straight at a libtorrent seeder, with the limits a real peer has to fit.
TEST(LibtorrentSeedersTest, SingleAttemptAndSizeLimit) {
  if (!testing::libtorrent_available()) {
    if (in_ci()) FAIL() << "python3-libtorrent is not installed";
    GTEST_SKIP() << "python3-libtorrent is not installed";
  }
  test::TempDir dir;
  testing::SeederProcess seeders(dir.path() / "seeds", {"--torrents", "2"});
  ASSERT_TRUE(seeders.ready());
  testing::Runtime rt;
  auto stats = std::make_shared<CrawlerStats>();
  MetadataConfig config;
  const testing::SeededTorrent& t = seeders.torrents()[1];
  auto ok = rt.run(fetch_metadata_from_peer(seeders.seeders()[0], t.info_hash, config, stats));
  ASSERT_TRUE(ok.has_value()) << ok.error().report();
  EXPECT_EQ(ok->record.name, t.name);
  // No sorting here: a freshly fetched record still has the order of the info dictionary.
  EXPECT_EQ(ok->record.files, t.files);

  config.max_metadata_bytes = 16;  // below any real dictionary (validation would refuse it; the limit still holds)
  // Same seeder and same torrent as before, so the lowered limit alone accounts for the refusal.
  auto refused = rt.run(fetch_metadata_from_peer(seeders.seeders()[0], t.info_hash, config, stats));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "peer metadata size is outside configured bounds");
}

// Scripted peers that misbehave on the wire: nothing of theirs is stored, each resolution fails and is counted,
// and a discovery that also names a real seeder still succeeds.
TEST(LibtorrentSeedersTest, MisbehavingPeersStoreNothing) {
  if (!testing::libtorrent_available()) {
    if (in_ci()) FAIL() << "python3-libtorrent is not installed";
    GTEST_SKIP() << "python3-libtorrent is not installed";
  }
  test::TempDir dir;
  testing::SeederProcess seeders(dir.path() / "seeds", {"--torrents", "1"});
  testing::ScriptProcess misbehaving("misbehaving_peers.py", {}, std::chrono::seconds(30));
  ASSERT_TRUE(seeders.ready());
  ASSERT_FALSE(misbehaving.ready_line().is_null());
  auto db = open_database(dir.path() / "qb.db", 16);
  ASSERT_TRUE(db.has_value());

  testing::Runtime rt(4);
  auto stats = std::make_shared<CrawlerStats>();
  auto channel = std::make_shared<async::Channel<Discovery>>(64);
  MetadataConfig config;
  // Bounds how long a peer that stalls can hold up its resolution.
  config.peer_timeout_seconds = 2;
  auto done = boost::asio::co_spawn(rt.io(), run_metadata_dispatcher(channel, *db, stats, config, 3600, rt.blocking()),
                                    boost::asio::use_future);
  std::vector<NetAddress> bad;
  std::vector<InfoHash> bad_hashes;
  // The script's ready line maps each behaviour to the address of the peer that shows it.
  for (const auto& [behaviour, address] : misbehaving.ready_line().items()) {
    bad.push_back(*NetAddress::parse(address.get<std::string>()));
    InfoHash h;
    // The hashes are filled with 1, 2, 3 and so on, because the size is read before the push. Each
    // bad peer thus has its own resolution and its own failure to count.
    h.bytes.fill(static_cast<std::uint8_t>(bad_hashes.size() + 1));
    bad_hashes.push_back(h);
    ASSERT_EQ(channel->try_send(Discovery{h, {bad.back()}}), async::TrySend::sent) << behaviour;
  }
  // The totals below rely on this number: five bad discoveries and one mixed one make six.
  ASSERT_EQ(bad.size(), 5u);
  // The five bad peers first and the real seeder last, in the second chunk.
  const testing::SeededTorrent& good = seeders.torrents()[0];
  std::vector<NetAddress> mixed = bad;
  mixed.push_back(seeders.seeders()[0]);
  ASSERT_EQ(channel->try_send(Discovery{good.info_hash, mixed}), async::TrySend::sent);
  channel->close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stats->metadata_successes + stats->metadata_failures < 6 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The mixed discovery meets the bad peers too but counts once, as a success, so the failures
  // stay at five.
  EXPECT_EQ(stats->metadata_attempts.load(), 6u);
  EXPECT_EQ(stats->metadata_failures.load(), 5u);
  EXPECT_EQ(stats->metadata_successes.load(), 1u);
  EXPECT_EQ(stats->torrents_indexed.load(), 1u);
  auto counts = database_stats(*db);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->torrents, 1u);
  // A failed resolution may leave neither metadata nor cached peers behind. The cache lookup
  // itself must still work and come back empty.
  for (const InfoHash& h : bad_hashes) {
    EXPECT_FALSE(has_metadata(*db, h).value());
    auto cached = load_preview_bootstrap(*db, h);
    ASSERT_TRUE(cached.has_value());
    EXPECT_FALSE(cached->has_value());
  }
  auto stored = torrent_detail(*db, good.info_hash.to_hex());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->name, good.name);
}

}  // namespace
}  // namespace qb
