/*
 * Drives upsert_torrent and ingest_magnet against a SQLite database and checks both the returned
 * outcome and the rows left behind. record_with builds records for one fixed info hash, so a
 * second upsert in a test meets the row of the first and shows what is kept and what is replaced.
 * Later tests make chosen statements fail to show that nothing is half written, and run several
 * writers at once.
 */
#include "db/ingest.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database_fixture.hpp"
#include "db/torrent_reads.hpp"

namespace qb {
namespace {

using testing::TempDir;

const std::string hex1 = "0123456789abcdef0123456789abcdef01234567";

// Dereferences the parse result unchecked, so callers must pass a valid hash, such as the 40 hex
// digits of hex1.
InfoHash hash_of(const std::string& hex) { return *parse_info_hash(hex); }

std::string magnet_of(const std::string& hex, const std::string& rest = "") {
  return "magnet:?xt=urn:btih:" + hex + rest;
}

IngestRecord record_with(std::string name, std::vector<FileRecord> files, std::uint32_t seeders = 0,
                         std::uint32_t leechers = 0) {
  IngestRecord r;
  r.name = std::move(name);
  r.files = std::move(files);
  r.source = "dht";
  r.info_hash = hash_of(hex1);
  r.seeders = seeders;
  r.leechers = leechers;
  return r;
}

class Ingest : public testing::DatabaseTest {
 protected:
  // For upserts that must succeed. A failure is recorded and an empty outcome returned, so the
  // value of a failed result is not read; tests that expect an error call upsert_torrent
  // themselves.
  IngestOutcome upsert(IngestRecord record) {
    auto outcome = upsert_torrent(*db_, std::move(record));
    EXPECT_TRUE(outcome) << outcome.error().report();
    return outcome ? std::move(*outcome) : IngestOutcome{};
  }
};

// The bound is 512 bytes and does not split a character: 511 letters and the three bytes of a euro
// sign make 514, and a cut at 512 would keep one byte of the sign, so all of it goes. A name of
// nothing but white space falls back to the hex hash, and an invalid byte becomes U+FFFD.
TEST_F(Ingest, NamesAreCleanedAndBounded) {
  struct Case {
    std::string name;
    std::string stored;
  } cases[] = {
      {"", hex1},
      {" \t\n ", hex1},
      {"two\nlines", "two lines"},
      {std::string(600, 'n'), std::string(512, 'n')},
      {std::string(511, 'w') + "\xe2\x82\xac", std::string(511, 'w')},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // Each pass hits the same row. Because the record brings a file, its name replaces the one the
    // previous pass stored.
    auto outcome = upsert(record_with(c.name, {{"a.bin", 1}}));
    EXPECT_EQ(outcome.torrent.name, c.stored);
    EXPECT_EQ(text("SELECT name FROM torrents"), c.stored);
  }
}

TEST_F(Ingest, NewTorrentIsClassifiedAndStoredWithItsFiles) {
  auto outcome = upsert(record_with("Some.Show.S01E02.720p", {{" Show/ep2.mkv ", 700}, {"Show/info.nfo", 3}}, 5, 2));
  EXPECT_TRUE(outcome.created);
  const auto& t = outcome.torrent;
  EXPECT_EQ(t.info_hash, hex1);
  EXPECT_EQ(t.category, Category::video);
  EXPECT_EQ(t.total_size, 703u);
  EXPECT_EQ(t.file_count, 2u);
  EXPECT_EQ(t.source, "dht");
  EXPECT_EQ(t.first_seen_at, t.updated_at);
  EXPECT_EQ(t.seeders, 5u);
  EXPECT_EQ(t.leechers, 2u);
  std::vector<FileRecord> files = {{"Show/ep2.mkv", 700}, {"Show/info.nfo", 3}};
  EXPECT_EQ(*t.files, files);
  EXPECT_EQ(text("SELECT paths FROM torrents"), "Show/ep2.mkv Show/info.nfo");
  // The word ep2 occurs only in a path, so a hit shows that paths reach the full-text index.
  EXPECT_EQ(scalar("SELECT count(*) FROM torrent_fts WHERE torrent_fts MATCH 'ep2'"), 1);
  // Stored as RFC 3339 text with the numeric zero offset.
  EXPECT_NE(text("SELECT updated_at FROM torrents").find("+00:00"), std::string::npos);
}

TEST_F(Ingest, FileLimitIsCheckedBeforeWriting) {
  std::vector<FileRecord> files(max_torrent_files, FileRecord{"f.bin", 1});
  auto accepted = upsert_torrent(*db_, record_with("ok", files));
  ASSERT_TRUE(accepted) << accepted.error().report();
  EXPECT_EQ(accepted->torrent.file_count, 10000u);

  files.push_back({"one.more", 1});
  auto refused = upsert_torrent(*db_, record_with("renamed", files));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "torrent has more than 10000 files");
  // Both records share a hash, so a refused record that had been written would show up here as
  // "renamed".
  EXPECT_EQ(text("SELECT name FROM torrents"), "ok");
}

TEST_F(Ingest, EmptyPathsAreDroppedAndAllEmptyMeansFileless) {
  // Blank paths take their sizes with them: 5 and 9 are dropped, so the total is 2 and not 16.
  auto first = upsert(record_with("pack", {{"  ", 5}, {"keep.txt", 2}, {"\n", 9}}));
  EXPECT_EQ(*first.torrent.files, (std::vector<FileRecord>{{"keep.txt", 2}}));
  EXPECT_EQ(first.torrent.total_size, 2u);

  auto second = upsert(record_with("other name", {{" ", 1}, {"", 2}}));
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.torrent.name, "pack");
  EXPECT_EQ(second.torrent.file_count, 1u);
  EXPECT_EQ(*second.torrent.files, (std::vector<FileRecord>{{"keep.txt", 2}}));
}

TEST_F(Ingest, FilelessRecordKeepsTheStoredTorrent) {
  auto first = upsert(record_with("Linux Install", {{"linux.iso", 1000}}, 4, 3));
  ASSERT_EQ(first.torrent.category, Category::software);
  IngestRecord fileless = record_with("Something Else", {}, 0, 9);
  fileless.source = "manual";
  auto second = upsert(fileless);
  EXPECT_FALSE(second.created);
  const auto& t = second.torrent;
  EXPECT_EQ(t.name, "Linux Install");
  EXPECT_EQ(t.total_size, 1000u);
  EXPECT_EQ(t.file_count, 1u);
  EXPECT_EQ(t.category, Category::software);
  EXPECT_EQ(t.source, "dht");
  EXPECT_EQ(t.seeders, 4u);   // 0 never erases an observed count
  EXPECT_EQ(t.leechers, 9u);  // a new observation replaces it
  EXPECT_EQ(t.first_seen_at, first.torrent.first_seen_at);
  // Not strictly greater, since both upserts can fall on the same clock reading.
  EXPECT_GE(t.updated_at, first.torrent.updated_at);
  EXPECT_EQ(*t.files, (std::vector<FileRecord>{{"linux.iso", 1000}}));
  EXPECT_EQ(text("SELECT paths FROM torrents"), "linux.iso");
}

TEST_F(Ingest, RecordWithFilesReplacesAFilelessRow) {
  upsert(record_with("Album Collection", {}));
  EXPECT_EQ(text("SELECT category FROM torrents"), "music");
  // The stored row has no files, so the new name, category and files all take over. The category
  // is worked out again from the new record, and music becomes audiobook.
  auto second = upsert(record_with("Great Novel (Narrated)", {{"part1.mp3", 10}, {"part2.mp3", 20}}));
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.torrent.name, "Great Novel (Narrated)");
  EXPECT_EQ(second.torrent.category, Category::audiobook);
  EXPECT_EQ(second.torrent.file_count, 2u);
  EXPECT_EQ(text("SELECT paths FROM torrents"), "part1.mp3 part2.mp3");
  EXPECT_EQ(scalar("SELECT count(*) FROM torrent_files"), 2);
  // Files are replaced, not appended.
  upsert(record_with("Great Novel (Narrated)", {{"all.mp3", 30}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM torrent_files"), 1);
}

TEST_F(Ingest, AdultClassificationIsNeverTakenBack) {
  upsert(record_with("porn clip", {{"clip.mp4", 100}}));
  EXPECT_EQ(text("SELECT category FROM torrents"), "xxx");
  // The record brings files, so its name replaces the old one, but the category stays xxx whatever
  // the new content suggests.
  auto later = upsert(record_with("Nature Documentary", {{"nature.mkv", 100}}));
  EXPECT_EQ(later.torrent.name, "Nature Documentary");
  EXPECT_EQ(later.torrent.category, Category::xxx);

  // Any other category follows the record with files.
  IngestRecord other = record_with("Nature Documentary", {{"nature.mkv", 100}});
  // A second hash gives a separate row, because the first is fixed to xxx and could not show a
  // change.
  other.info_hash = hash_of(std::string(40, 'b'));
  upsert(other);
  other.files = {{"book.epub", 100}};
  auto moved = upsert(other);
  EXPECT_EQ(moved.torrent.category, Category::ebook);
}

// Each long path is 1000 bytes and a space joins them, so n paths take 1001n - 1 bytes: 130129 for
// 130 and 131130 for 131, which is too much. The short path after the 131st would need only 130140
// in all; its absence shows that adding stops there instead of trying smaller paths.
TEST_F(Ingest, PathsTextStopsAtTheFirstPathThatDoesNotFit) {
  std::vector<FileRecord> files;
  for (int i = 0; i < 200; ++i) files.push_back({fmt::format("{:03}", i) + std::string(997, 'p'), 1});
  files.insert(files.begin() + 131, FileRecord{"short.txt!", 1});  // 10 bytes after the 131st path
  upsert(record_with("many", files));
  std::string paths = text("SELECT paths FROM torrents");
  EXPECT_EQ(paths.size(), 130129u);
  EXPECT_EQ(paths.find("short.txt!"), std::string::npos);
  EXPECT_EQ(paths.substr(paths.size() - 1000, 3), "129");
  EXPECT_EQ(scalar("SELECT file_count FROM torrents"), 201);
}

// SQLite integers are signed 64-bit, so sizes are capped at 2^63 - 1. Each big file is one above
// that, and the plain sum, 2^64 + 5, would wrap round to 5 in a uint64_t; capping only after
// adding up would store 5.
TEST_F(Ingest, HugeSizesSaturate) {
  const std::uint64_t big = std::uint64_t{1} << 63;
  auto outcome = upsert(record_with("big", {{"a", big}, {"b", big}, {"c", 5}}));
  EXPECT_EQ(scalar("SELECT total_size FROM torrents"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(scalar("SELECT max(size) FROM torrent_files"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(outcome.torrent.total_size, 9223372036854775807u);
}

TEST_F(Ingest, AnyFailedStepLeavesNothingBehind) {
  // An error is all the caller learns, so no step may fail with the torrent stored: the read-back of the
  // stored row and files included.
  upsert(record_with("first", {{"one.txt", 1}}));
  // Statements are picked by how their SQL begins, one per pass: the commit, the writing of files
  // and the two reads that build the outcome. If the ingest code words one differently, its fault
  // no longer fires and the ASSERT_FALSE below fails.
  for (const char* failing : {"COMMIT", "INSERT INTO torrent_files (torrent_id, path, size) VALUES (?1, ?2, ?3)",
                              "SELECT info_hash, name, total_size", "SELECT path, size FROM torrent_files"}) {
    db_->set_statement_fault([failing](std::string_view sql) -> std::optional<int> {
      if (sql.starts_with(failing)) return 10;  // SQLITE_IOERR
      return std::nullopt;
    });
    auto failed = upsert_torrent(*db_, record_with("second", {{"two.txt", 2}, {"three.txt", 3}}));
    ASSERT_FALSE(failed) << failing;
    EXPECT_EQ(failed.error().message(), "disk I/O error");
    db_->set_statement_fault(nullptr);
    EXPECT_EQ(text("SELECT name FROM torrents"), "first") << failing;
    EXPECT_EQ(scalar("SELECT count(*) FROM torrent_files"), 1) << failing;
    EXPECT_EQ(scalar("SELECT count(*) FROM torrent_fts WHERE torrent_fts MATCH 'second'"), 0) << failing;
  }
  IngestRecord fresh = record_with("fresh", {});
  fresh.info_hash = hash_of(std::string(40, 'c'));
  db_->set_statement_fault([](std::string_view sql) -> std::optional<int> {
    return sql == "COMMIT" ? std::optional<int>(5) : std::nullopt;  // SQLITE_BUSY
  });
  auto busy = upsert_torrent(*db_, fresh);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "database is locked");
  db_->set_statement_fault(nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM torrents"), 1);
  // The same record goes in on the same handle once the fault is gone, so the failed commit left
  // nothing open that blocks a later write.
  EXPECT_TRUE(upsert_torrent(*db_, fresh));
}

// A given name wins even when blank: "" does not fall back to the dn of the link but is cleaned
// like other names and ends as the hash. Only nullopt lets the link's name through.
TEST_F(Ingest, MagnetNameChoice) {
  struct Case {
    std::string magnet;
    std::optional<std::string> name;
    std::string stored;
  } cases[] = {
      {magnet_of(hex1, "&dn=From+Link"), std::nullopt, "From Link"},
      {magnet_of(hex1, "&dn=From+Link"), "Given", "Given"},
      {magnet_of(hex1, "&dn=From+Link"), "", hex1},
      {magnet_of(hex1, "&dn=From+Link"), "   ", hex1},
      {magnet_of(hex1), std::nullopt, hex1},
  };
  // The cases share one row and bring no files, yet each name replaces the last: a stored name is
  // kept only when the row has files.
  for (const auto& c : cases) {
    auto outcome = ingest_magnet(*db_, IngestRequest{c.magnet, c.name, {}});
    ASSERT_TRUE(outcome) << outcome.error().report();
    EXPECT_EQ(outcome->torrent.name, c.stored);
    EXPECT_EQ(outcome->torrent.source, "manual");
  }
}

TEST_F(Ingest, MagnetAgainKeepsStoredFiles) {
  auto first = ingest_magnet(*db_, IngestRequest{magnet_of(hex1), "Named", {{"x.pdf", 5}}});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->torrent.category, Category::ebook);
  auto again = ingest_magnet(*db_, IngestRequest{magnet_of(hex1), std::nullopt, {}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->torrent.name, "Named");
  EXPECT_EQ(*again->torrent.files, (std::vector<FileRecord>{{"x.pdf", 5}}));
  // The ingest JSON always carries the file list.
  EXPECT_TRUE(torrent_summary_json(again->torrent).contains("files"));
}

TEST_F(Ingest, MagnetLengthAndShapeErrors) {
  std::string exact = magnet_of(hex1, "&dn=");
  // The prefix, the hash and &dn= take 20 + 40 + 4 = 64 bytes, so 4032 letters fill the link up to
  // the limit. The name is then cut to 512.
  exact += std::string(max_magnet_bytes - exact.size(), 'a');
  ASSERT_EQ(exact.size(), 4096u);
  auto accepted = ingest_magnet(*db_, IngestRequest{exact, std::nullopt, {}});
  ASSERT_TRUE(accepted) << accepted.error().report();
  EXPECT_EQ(accepted->torrent.name, std::string(512, 'a'));

  std::string too_long = exact + "%";  // would fail to parse, but is refused first
  auto refused = ingest_magnet(*db_, IngestRequest{too_long, std::nullopt, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "magnet URI exceeds 4096 bytes");

  auto invalid = ingest_magnet(*db_, IngestRequest{"magnet:?xt=urn:btih:xyz", std::nullopt, {}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid magnet URI");
  EXPECT_EQ(invalid.error().causes(), (std::vector<std::string>{"invalid btih info hash"}));

  auto v2 = ingest_magnet(*db_, IngestRequest{"magnet:?xt=urn:btmh:1220" + std::string(64, 'a'), std::nullopt, {}});
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message(), "magnet URI has no v1 info hash");
  EXPECT_EQ(scalar("SELECT count(*) FROM torrents"), 1);
}

TEST_F(Ingest, ConcurrentWritersAllSucceed) {
  constexpr int threads = 4;
  constexpr int per_thread = 25;
  // Half the writers share this handle's pool; the others open their own, as other processes would.
  std::vector<std::thread> workers;
  // One slot per thread, so the workers count without a lock; the vector is read only after the
  // joins.
  std::vector<int> failures(threads, 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Database own(db_->path(), 16);
      const Database& db = t % 2 == 0 ? *db_ : own;
      for (int i = 0; i < per_thread; ++i) {
        // t * 1000 + i stays unique while per_thread is at most 1000; thread 3 covers 3000 to
        // 3024. Each link is thus a new torrent, which is why created must be true.
        std::string hex = fmt::format("{:08x}", t * 1000 + i) + std::string(32, 'a');
        IngestRequest request{magnet_of(hex, fmt::format("&dn=thread+{}+item+{}", t, i)),
                              std::nullopt,
                              {{fmt::format("t{}/i{}.mkv", t, i), 100}, {"readme.txt", 1}}};
        auto outcome = ingest_magnet(db, std::move(request));
        if (!outcome || !outcome->created) {
          ++failures[t];
          ADD_FAILURE() << (outcome ? "not created" : outcome.error().report());
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures, std::vector<int>(threads, 0));
  EXPECT_EQ(scalar("SELECT count(*) FROM torrents"), threads * per_thread);
  EXPECT_EQ(scalar("SELECT count(*) FROM torrent_files"), threads * per_thread * 2);
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  auto lease = db_->lease();
  ASSERT_TRUE(lease);
  // This adds no row: FTS5 takes it as a command to verify its index and fails if it finds an
  // inconsistency.
  EXPECT_TRUE((*lease)->execute("INSERT INTO torrent_fts(torrent_fts) VALUES('integrity-check')"));
}

}  // namespace
}  // namespace qb
