/*
 * Exercises a database cache that keeps a torrent's info dictionary and a few peer addresses under
 * its info hash. Entries are written with cache_preview_bootstrap_at and read with
 * load_preview_bootstrap_at; both take the current time as an argument, so expiry and eviction do
 * not depend on the clock. A state row holds the running byte and entry totals that decide when
 * old entries are evicted. Several tests edit the tables with plain SQL to reach damaged, full or
 * inconsistent states that storing alone would not produce.
 */
#include "db/preview_bootstrap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/sha1.hpp"
#include "database_fixture.hpp"

namespace qb {
namespace {

using testing::TempDir;

constexpr std::int64_t t0 = 1700000000;

// A valid single-file info dictionary, padded with an extra key to exactly `size` bytes when given.
std::string make_info(const std::string& name, std::size_t size = 0) {
  std::string head = "d6:lengthi1e4:name" + std::to_string(name.size()) + ":" + name +
                     "12:piece lengthi16384e6:pieces20:" + std::string(20, 'h');
  if (size == 0) return head + "e";
  // head + "7:padding" + "<n>:" + n bytes + "e" is exactly `size` when n + digits(n) = size - head - 11.
  for (std::size_t digits = 1; digits < 9; ++digits) {
    // The subtraction is unsigned, so a non-zero size must be well above the length of head. For
    // the name "big" head has 76 bytes; with a size of 4194304 the loop stops at 7 digits and n =
    // 4194210.
    std::size_t n = size - head.size() - 11 - digits;
    if (std::to_string(n).size() == digits)
      return head + "7:padding" + std::to_string(n) + ":" + std::string(n, 'p') + "e";
  }
  // Some sizes have no solution. With 11 bytes to share between n and its digits, one digit leaves
  // n = 10 and two digits leave n = 9, and neither has the assumed width.
  ADD_FAILURE() << "cannot pad to " << size;
  return {};
}

// The cache key is the SHA-1 of the exact dictionary bytes, without the outer "d4:info" wrapper.
InfoHash hash_of(std::string_view info) {
  InfoHash hash;
  hash.bytes = sha1_digest(info);
  return hash;
}

// Peer i gets address 10.0.0.(i+1) and port 6881+i, so position and value can be checked together.
// The count must stay at 255 or below to keep the last octet valid.
std::vector<NetAddress> peers(int count) {
  std::vector<NetAddress> out;
  for (int i = 0; i < count; ++i) out.push_back(*NetAddress::parse(fmt::format("10.0.0.{}:{}", i + 1, 6881 + i)));
  return out;
}

class PreviewBootstrapCache : public testing::DatabaseTest {
 protected:
  // A failed ASSERT returns from this helper only; the calling test carries on.
  void store(const std::string& info, const std::vector<NetAddress>& list, std::int64_t now) {
    auto status = cache_preview_bootstrap_at(*db_, hash_of(info), info, list, now);
    ASSERT_TRUE(status) << status.error().report();
  }

  // An error fails the test, while an absent entry comes back as nullopt. Tests that expect an
  // error must therefore call load_preview_bootstrap_at directly.
  std::optional<PreviewBootstrap> load(const std::string& info, std::int64_t now) {
    auto loaded = load_preview_bootstrap_at(*db_, hash_of(info), now);
    EXPECT_TRUE(loaded) << loaded.error().report();
    return loaded ? std::move(*loaded) : std::nullopt;
  }

  // Reads the column with SQL because load() would itself change it.
  std::int64_t last_used(const std::string& info) {
    return scalar("SELECT last_used FROM preview_bootstrap WHERE info_hash = x'" + hash_of(info).to_hex() + "'");
  }
};

TEST(PreviewBootstrapMetadata, SizeHashAndShapeAreChecked) {
  std::string exact = make_info("big", max_bootstrap_info_bytes);
  ASSERT_EQ(exact.size(), 4194304u);
  auto accepted = validate_bootstrap_metadata(hash_of(exact), exact);
  ASSERT_TRUE(accepted) << accepted.error().report();
  EXPECT_EQ(*accepted, "d4:info" + exact + "e");

  // One byte over the limit. The hash is correct for these bytes, so only the size can cause the
  // refusal.
  std::string over = make_info("big", max_bootstrap_info_bytes + 1);
  auto too_big = validate_bootstrap_metadata(hash_of(over), over);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "preview metadata exceeds cache limit");

  std::string info = make_info("small");
  auto mismatch = validate_bootstrap_metadata(hash_of(info + " "), info);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "preview metadata hash mismatch");

  // The hash matches here, so the check gets past it and fails on the content of the dictionary.
  std::string not_torrent = "d4:name1:xe";
  auto invalid = validate_bootstrap_metadata(hash_of(not_torrent), not_torrent);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid preview metadata");
  EXPECT_EQ(invalid.error().causes(), std::vector<std::string>{"missing or invalid `piece length` in info dictionary"});

  // Bytes after the dictionary would count in the hash but not in the torrent the engine loads, even where the
  // wrapped document still parses ("d4:info<dict>1:k1:ve").
  std::string trailing = info + "1:k1:v";
  auto extra = validate_bootstrap_metadata(hash_of(trailing), trailing);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "invalid preview metadata");
  EXPECT_EQ(extra.error().causes(), std::vector<std::string>{"trailing bytes after info dictionary"});
}

TEST_F(PreviewBootstrapCache, StoresTheFirst32PeersInOrder) {
  std::string info = make_info("a");
  auto list = peers(33);
  list[1] = *NetAddress::parse("[2001:db8::1]:51413");
  store(info, list, t0);
  // Peers are stored as a JSON array of strings, with IPv6 addresses in brackets. Searching
  // backwards from position 0 makes rfind a prefix test.
  std::string stored = text("SELECT peers FROM preview_bootstrap");
  EXPECT_EQ(stored.rfind("[\"10.0.0.1:6881\",\"[2001:db8::1]:51413\",\"10.0.0.3:6883\",", 0), 0u) << stored;
  EXPECT_EQ(stored.find("10.0.0.33"), std::string::npos);
  auto loaded = load(info, t0);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->torrent_bytes, "d4:info" + info + "e");
  EXPECT_EQ(loaded->peers, std::vector<NetAddress>(list.begin(), list.begin() + 32));
  // The byte total counts the dictionary plus the peers text. The 8 wrapper bytes seen in
  // torrent_bytes are added on load and not counted.
  EXPECT_EQ(scalar("SELECT bytes FROM preview_bootstrap_state"),
            static_cast<std::int64_t>(info.size() + stored.size()));
  EXPECT_EQ(scalar("SELECT entries FROM preview_bootstrap_state"), 1);
}

TEST_F(PreviewBootstrapCache, StoreWithoutPeersKeepsTheEarlierPeers) {
  std::string info = make_info("a");
  store(info, peers(2), t0);
  // An empty list means no news about peers: the old list and its peers_at stay and only last_used
  // moves. A non-empty list replaces the old one as a whole, as the store at t0 + 200 shows by
  // going from two peers to one.
  store(info, {}, t0 + 100);
  EXPECT_EQ(scalar("SELECT peers_at FROM preview_bootstrap"), t0);
  EXPECT_EQ(last_used(info), t0 + 100);
  EXPECT_EQ(text("SELECT peers FROM preview_bootstrap"), "[\"10.0.0.1:6881\",\"10.0.0.2:6882\"]");
  store(info, peers(1), t0 + 200);
  EXPECT_EQ(scalar("SELECT peers_at FROM preview_bootstrap"), t0 + 200);
  EXPECT_EQ(text("SELECT peers FROM preview_bootstrap"), "[\"10.0.0.1:6881\"]");
}

TEST_F(PreviewBootstrapCache, PeersExpireAfter900Seconds) {
  std::string info = make_info("a");
  store(info, peers(3), t0);
  struct Case {
    std::int64_t now;
    std::size_t peers;
  } cases[] = {{t0 + 900, 3}, {t0 + 901, 0}, {t0 - 1, 0}, {t0, 3}};
  // An age of exactly 900 seconds still counts as fresh, while a load from before the store time
  // gets no peers. The final case finds all three again, so expired peers are held back on load
  // but not deleted. last_used follows the given time even when it goes backwards.
  for (const auto& c : cases) {
    auto loaded = load(info, c.now);
    ASSERT_TRUE(loaded) << c.now - t0;
    EXPECT_EQ(loaded->peers.size(), c.peers) << c.now - t0;
    EXPECT_EQ(last_used(info), c.now);
  }
}

TEST_F(PreviewBootstrapCache, MissingOrOversizedEntriesAreAbsent) {
  std::string info = make_info("a");
  EXPECT_FALSE(load(info, t0));
  EXPECT_EQ(scalar("SELECT entries FROM preview_bootstrap_state"), 0);
  store(info, peers(1), t0);
  // Builds 4097 characters that still form a valid empty JSON array, so the entry is treated as
  // absent for its size and not for its syntax.
  exec("UPDATE preview_bootstrap SET peers = '[' || printf('%.4095c', ' ') || ']'");
  EXPECT_FALSE(load(info, t0));
  EXPECT_EQ(last_used(info), t0);
}

TEST_F(PreviewBootstrapCache, DamagedEntriesAreReportedNotSkipped) {
  std::string info = make_info("a");
  store(info, peers(1), t0);
  exec("UPDATE preview_bootstrap SET peers = '[\"not an address\"]'");
  auto bad_peer = load_preview_bootstrap_at(*db_, hash_of(info), t0);
  ASSERT_FALSE(bad_peer);
  EXPECT_EQ(bad_peer.error().message(), "invalid socket address syntax");
  // Stale peers are not even read.
  EXPECT_TRUE(load_preview_bootstrap_at(*db_, hash_of(info), t0 + 901));

  exec("UPDATE preview_bootstrap SET peers = '[1,'");
  auto bad_json = load_preview_bootstrap_at(*db_, hash_of(info), t0);
  ASSERT_FALSE(bad_json);
  EXPECT_NE(bad_json.error().message().find("parse error"), std::string::npos) << bad_json.error().message();

  // The peers text is still broken from the step above, so this also shows that a hash mismatch is
  // reported ahead of a peers error.
  exec("UPDATE preview_bootstrap SET info_bytes = CAST('d4:name1:ye' AS BLOB)");
  auto mismatch = load_preview_bootstrap_at(*db_, hash_of(info), t0);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "preview metadata hash mismatch");
}

TEST_F(PreviewBootstrapCache, EntryLimitEvictsTheLeastRecentlyUsed) {
  // 8192 entries written directly: last_used counts down, except two equal oldest ones at rowids 100 and 101.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8192) "
      "INSERT INTO preview_bootstrap(info_hash, info_bytes, peers, peers_at, last_used) "
      "SELECT randomblob(20), x'00', '[]', 0, CASE WHEN i IN (100, 101) THEN 5 ELSE 100000 - i END FROM n");
  // The direct inserts never touch the state row themselves; the table's triggers must have
  // counted them.
  ASSERT_EQ(scalar("SELECT entries FROM preview_bootstrap_state"), 8192);
  std::string first = make_info("first");
  // One entry too many evicts exactly one. Rowids 100 and 101 tie on last_used, and the lower
  // rowid goes first.
  store(first, {}, t0);
  EXPECT_EQ(scalar("SELECT entries FROM preview_bootstrap_state"), 8192);
  EXPECT_EQ(scalar("SELECT count(*) FROM preview_bootstrap WHERE rowid = 100"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM preview_bootstrap WHERE rowid = 101"), 1);

  std::string second = make_info("second");
  store(second, {}, t0 + 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM preview_bootstrap WHERE rowid = 101"), 0);

  // A lookup makes the oldest entry the newest one: the next oldest goes instead.
  exec("UPDATE preview_bootstrap SET last_used = 1 WHERE info_hash = x'" + hash_of(first).to_hex() + "'");
  // Without this lookup the entry would be the oldest at 1. The lookup moves it to t0 + 2, so the
  // next store evicts last_used 100000 - 8192 = 91808 instead.
  ASSERT_TRUE(load(first, t0 + 2));
  store(make_info("third"), {}, t0 + 3);
  EXPECT_EQ(last_used(first), t0 + 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM preview_bootstrap WHERE last_used = 100000 - 8192"), 0);
}

TEST_F(PreviewBootstrapCache, ByteLimitEvictsUntilWithinBudget) {
  // Fifteen entries of 4 MiB fill 60 MiB; one more of 4 MiB plus peers goes past 64 MiB.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 15) "
      "INSERT INTO preview_bootstrap(info_hash, info_bytes, peers, peers_at, last_used) "
      "SELECT randomblob(20), zeroblob(4194304), '[]', 0, i FROM n");
  std::string big = make_info("big", max_bootstrap_info_bytes);
  store(big, peers(1), t0);
  // The total reaches 67108911 bytes, 47 over 64 MiB. Removing the entry with last_used 1 is
  // enough, which leaves 15 entries and a new minimum of 2.
  EXPECT_EQ(scalar("SELECT entries FROM preview_bootstrap_state"), 15);
  EXPECT_EQ(scalar("SELECT min(last_used) FROM preview_bootstrap"), 2);
  EXPECT_EQ(scalar("SELECT bytes FROM preview_bootstrap_state"),
            scalar("SELECT sum(length(info_bytes) + length(peers)) "
                   "FROM preview_bootstrap"));
  EXPECT_LE(scalar("SELECT bytes FROM preview_bootstrap_state"), bootstrap_cache_max_bytes);
}

TEST_F(PreviewBootstrapCache, FailuresRollTheStoreBack) {
  std::string kept = make_info("kept");
  store(kept, peers(1), t0);

  // Adds 100000000 bytes that no row accounts for. Even an empty table would then be over the
  // limit, so eviction cannot succeed and the store has to give up.
  exec("UPDATE preview_bootstrap_state SET bytes = bytes + 100000000");
  std::string info = make_info("new");
  auto inconsistent = cache_preview_bootstrap_at(*db_, hash_of(info), info, {}, t0 + 1);
  ASSERT_FALSE(inconsistent);
  EXPECT_EQ(inconsistent.error().message(), "preview bootstrap cache accounting is inconsistent");
  EXPECT_EQ(scalar("SELECT count(*) FROM preview_bootstrap"), 1);
  // Takes off the same amount, so the next store can get as far as its commit.
  exec("UPDATE preview_bootstrap_state SET bytes = bytes - 100000000");

  // The hook sees each statement's SQL: a returned code makes that statement fail, nullopt lets it
  // run. The new entry is thus fully written before the failing COMMIT, and must still be gone
  // afterwards.
  db_->set_statement_fault([](std::string_view sql) -> std::optional<int> {
    return sql == "COMMIT" ? std::optional<int>(13) : std::nullopt;  // SQLITE_FULL
  });
  auto full = cache_preview_bootstrap_at(*db_, hash_of(info), info, {}, t0 + 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "database or disk is full");
  db_->set_statement_fault(nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM preview_bootstrap"), 1);
  EXPECT_EQ(last_used(kept), t0);
}

}  // namespace
}  // namespace qb
