/*
 * Runs the two ways of moving stored torrents to the category xxx against a real database: a scan
 * that classifies each row, and an export that names torrents by hash. The tests compare the
 * returned counts with the rows and the full-text index, so a count and its effect are checked
 * together. Faults hooked into single statements show what survives a failed commit and what a run
 * does with rows added behind its back. Dry runs must report matches while leaving the rows as
 * they were.
 */
#include "db/xxx_backfill.hpp"

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "import_fixture.hpp"

namespace qb {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// BackfillCounts and outside the unnamed one below.
void PrintTo(const BackfillCounts& c, std::ostream* os) {
  *os << fmt::format("{{scanned={} matched={} updated={}}}", c.scanned, c.matched, c.updated);
}

namespace {

using testing::hash_of;
using testing::input_of;

// The progress events written on standard output while `run` ran, as "scanned matched updated".
template <class Run>
std::vector<std::string> progress_events(Run&& run) {
  log::init(log::Filter::default_filter(), false);
  ::testing::internal::CaptureStdout();
  run();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> events;
  // The pattern must follow the text and field order of the backfill's message; an event that does
  // not match is left out of the list.
  std::regex event(R"(quillbarrow::db: XXX backfill progress scanned=(\d+) matched=(\d+) updated=(\d+))");
  for (std::sregex_iterator it(out.begin(), out.end(), event), end; it != end; ++it)
    events.push_back(fmt::format("{} {} {}", (*it)[1].str(), (*it)[2].str(), (*it)[3].str()));
  return events;
}

class XxxBackfill : public testing::ImportDb {
 protected:
  // One row per kind of case the scan must tell apart.
  void insert_mix() {
    insert(hash_of('a'), "Some porn video", "dht", "unknown");            // adult name, no files: xxx
    insert(hash_of('b'), "Hentai pack", "dht", "comic", 2, "jpg");        // adult name, images: xxx
    insert(hash_of('c'), "porn studies", "manual", "ebook", 2, "pdf");    // adult name, documents: not xxx
    insert(hash_of('d'), "Ubuntu install", "dht", "software", 1, "iso");  // no adult word
    insert(hash_of('e'), "already xxx stuff", "dht", "xxx", 1, "mp4");    // never counted
    insert(hash_of('f'), "Holiday", "dht", "video", 1, "mp4");            // adult word only in a path: xxx
    // The path is changed both in the torrent's own column and in its file row, so the two agree,
    // while the name stays free of adult words.
    exec("UPDATE torrents SET paths = 'clips/milf scene.mp4' WHERE name = 'Holiday'");
    exec("UPDATE torrent_files SET path = 'clips/milf scene.mp4' WHERE path LIKE 'Holiday/%'");
    insert(hash_of('1'), "XXX (2002) 1080p", "dht", "video", 1, "mkv");  // the film: found by the prefilter only
  }
};

// Of the seven rows, e is xxx already, which leaves six for the full scan. The prefilter also
// drops d, which has no adult word, so it scans five. Either way a, b and f match. The dry runs go
// first and must leave the rows equal to `before`, so that the real run starts from the same data.
TEST_F(XxxBackfill, ScanMovesWhatTheClassifierCallsXxx) {
  insert_mix();
  auto before = all_rows();
  struct Case {
    bool dry_run;
    bool prefilter;
    BackfillCounts expected;
  } cases[] = {
      {true, true, {5, 3, 0}},
      {true, false, {6, 3, 0}},
  };
  for (const auto& c : cases) {
    release();
    auto counts = backfill_xxx(db(), c.dry_run, c.prefilter);
    ASSERT_TRUE(counts) << counts.error().report();
    EXPECT_EQ(*counts, c.expected) << c.prefilter;
    EXPECT_EQ(all_rows(), before);
  }
  release();
  auto counts = backfill_xxx(db(), false, true);
  ASSERT_TRUE(counts) << counts.error().report();
  EXPECT_EQ(*counts, (BackfillCounts{5, 3, 3}));
  auto after = all_rows();
  for (char h : {'a', 'b', 'f'}) {
    EXPECT_EQ(after[hash_of(h)].category, "xxx") << h;
    // Putting the old category back lets one comparison of the maps show that nothing else in them
    // changed, in these rows or the others.
    after[hash_of(h)].category = before[hash_of(h)].category;
  }
  EXPECT_EQ(after, before);
  // Rows a, b and f, plus e, which was xxx from the start.
  EXPECT_EQ(fts_count("category:xxx"), 4);
  expect_fts_consistent();

  // A second run only visits what the first left alone.
  release();
  auto again = backfill_xxx(db(), false, false);
  ASSERT_TRUE(again) << again.error().report();
  // Without the prefilter the scan visits each row that is still not xxx: c, d and the film. None
  // of them matches.
  EXPECT_EQ(*again, (BackfillCounts{3, 0, 0}));
}

TEST_F(XxxBackfill, EmptyTableReportsZerosWithoutProgress) {
  release();
  // The placeholder error makes the test fail if the lambda never assigns a result.
  Result<BackfillCounts> counts = Error("not run");
  auto events = progress_events([&] { counts = backfill_xxx(db(), false, true); });
  ASSERT_TRUE(counts) << counts.error().report();
  EXPECT_EQ(*counts, (BackfillCounts{0, 0, 0}));
  EXPECT_TRUE(events.empty());
}

// The 2500 rows make batches of 1000, 1000 and 500, hence three commits and three events. The
// figures in the events are running totals: each full batch adds 100 matches, the short one 50.
// The last, partial batch is reported too.
TEST_F(XxxBackfill, CommitsAndReportsEveryThousandRows) {
  // 2500 rows; every tenth is adult with no files.
  exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)
          INSERT INTO torrents (info_hash, name, source, first_seen_at, updated_at)
          SELECT randomblob(20), CASE WHEN i % 10 = 0 THEN 'porn ' || i ELSE 'plain ' || i END, 'dht',
                 '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00' FROM n)");
  release();
  // Counting starts after the rows are inserted, so only commits of the backfill are seen.
  auto commits = count_statements("COMMIT");
  Result<BackfillCounts> counts = Error("not run");
  auto events = progress_events([&] { counts = backfill_xxx(db(), false, false); });
  ASSERT_TRUE(counts) << counts.error().report();
  EXPECT_EQ(*counts, (BackfillCounts{2500, 250, 250}));
  EXPECT_EQ(commits->load(), 3);
  EXPECT_EQ(events, (std::vector<std::string>{"1000 100 100", "2000 200 200", "2500 250 250"}));
}

// All 1500 rows match, so the batches hold 1000 and 500 updates. The second COMMIT fails with
// SQLite's "full" code: the run returns the error, the 500 updates are undone and the first 1000
// stay. The highest changed id being 1000 shows that batches go by ascending id.
TEST_F(XxxBackfill, FailedBatchKeepsTheBatchesBeforeIt) {
  exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
          INSERT INTO torrents (info_hash, name, source, first_seen_at, updated_at)
          SELECT randomblob(20), 'porn ' || i, 'dht', '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00'
          FROM n)");
  release();
  int commits = 0;
  db().set_statement_fault([&](std::string_view sql) -> std::optional<int> {
    // The counter moves only on a COMMIT, because the text is compared first.
    if (sql == "COMMIT" && ++commits == 2) return 13;
    return std::nullopt;
  });
  auto counts = backfill_xxx(db(), false, true);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().report(), "database or disk is full");
  // The hook refers to locals of this test, so it is removed before they go, and before the checks
  // below run their own statements.
  db().set_statement_fault(nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM torrents WHERE category = 'xxx'"), 1000);
  EXPECT_EQ(scalar("SELECT max(id) FROM torrents WHERE category = 'xxx'"), 1000);
  expect_fts_consistent();
}

// What a run visits is settled before its first batch is read. The hook adds a second adult row at
// that moment, yet the scan counts one row; the table holds two afterwards.
TEST_F(XxxBackfill, RowsAddedDuringTheRunAreNotVisited) {
  insert(hash_of('a'), "porn one", "dht", "unknown");
  release();
  // Another writer commits a new adult row just before the first batch is read.
  bool added = false;
  std::filesystem::path path = db().path();
  db().set_statement_fault([&](std::string_view sql) -> std::optional<int> {
    if (!added && sql.starts_with("SELECT id, name, paths")) {
      // Set before the insert so that the row is added once, however many batch queries follow.
      added = true;
      auto other = Connection::open(path, OpenMode::read_write_create);
      EXPECT_TRUE(other);
      auto status = (*other)->execute(
          "INSERT INTO torrents (info_hash, name, source, first_seen_at, updated_at) VALUES (randomblob(20), "
          "'porn two', 'dht', '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00')");
      EXPECT_TRUE(status) << status.error().report();
    }
    return std::nullopt;
  });
  auto counts = backfill_xxx(db(), true, false);
  ASSERT_TRUE(counts) << counts.error().report();
  // Proves the hook fired. If the batch query began differently, the counts alone would still pass
  // with no row added.
  EXPECT_TRUE(added);
  EXPECT_EQ(*counts, (BackfillCounts{1, 1, 0}));
  db().set_statement_fault(nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM torrents"), 2);
}

class XxxExport : public testing::ImportDb {
 protected:
  Result<BackfillCounts> run(std::string text, bool dry_run) {
    release();
    auto input = input_of(std::move(text));
    return backfill_xxx_from_export(db(), input, dry_run);
  }
  static std::string line(const std::string& hash, const std::string& category = "xxx") {
    return fmt::format("{{\"info_hash\":\"{}\",\"category\":\"{}\"}}\n", hash, category);
  }
  // The pool hands back the connection the export used; its temporary table must be gone.
  void expect_no_seen_table() {
    EXPECT_EQ(scalar("SELECT count(*) FROM temp.sqlite_master WHERE name = 'xxx_seen'"), 0);
  }
};

// The input has five records and a blank line, which is not counted. The upper-case hash names the
// same torrent as the first record, c is xxx already and 9 is not stored, so only a and b match.
TEST_F(XxxExport, SetsXxxOnEveryStoredTorrentNamed) {
  insert(hash_of('a'), "fetched film", "dht", "video", 2, "mkv");
  insert(hash_of('b'), "manual", "manual", "music");
  insert(hash_of('c'), "already", "import", "xxx");
  insert(hash_of('d'), "not named", "dht", "video");
  auto before = all_rows();
  const std::string input = line(hash_of('a')) + "\n" + line(std::string(40, 'A')) + line(hash_of('b')) +
                            line(hash_of('c')) + line(hash_of('9'));
  auto dry = run(input, true);
  ASSERT_TRUE(dry) << dry.error().report();
  EXPECT_EQ(*dry, (BackfillCounts{5, 2, 0}));
  EXPECT_EQ(all_rows(), before);
  expect_no_seen_table();

  auto counts = run(input, false);
  ASSERT_TRUE(counts) << counts.error().report();
  EXPECT_EQ(*counts, (BackfillCounts{5, 2, 2}));
  expect_no_seen_table();
  auto after = all_rows();
  for (char h : {'a', 'b'}) {
    EXPECT_EQ(after[hash_of(h)].category, "xxx");
    after[hash_of(h)].category = before[hash_of(h)].category;
  }
  EXPECT_EQ(after, before);
  expect_fts_consistent();
  // Rows a and b, plus c, which was xxx before.
  EXPECT_EQ(fts_count("category:xxx"), 3);
}

// An export is applied as a whole or not at all: six good lines before a bad seventh leave no
// trace. The category is checked before the hash, so "nothex" with category video reports the
// category. The last two inputs have no final newline and are still parsed. In the first of them
// column 56 is the closing brace: 14 characters up to the hash, 40 of hash, a quote and the brace.
TEST_F(XxxExport, AnyErrorChangesNothing) {
  insert(hash_of('a'), "fetched", "dht", "video");
  auto before = all_rows();
  const std::string good = line(hash_of('a'));
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {good + good + good + good + good + good + line(hash_of('b'), "video"), "XXX line 7 must have category xxx"},
      {good + line("nothex", "video"), "XXX line 2 must have category xxx"},
      {good + line("nothex"), "info hash must be hexadecimal"},
      {good + "{\"info_hash\":\"" + hash_of('b') + "\"}",
       "invalid JSON on XXX line 2\n\nCaused by:\n    missing field `category` at line 1 column 56"},
      {good + "[\"" + hash_of('b') + "\",\"xxx\"",
       "invalid JSON on XXX line 2\n\nCaused by:\n    EOF while parsing a "
       "list at line 1 column 50"},
  };
  // A dry run must refuse the same inputs with the same messages. All cases share one database, so
  // `before` stays the yardstick only because no case changes anything.
  for (bool dry_run : {false, true}) {
    for (const auto& c : cases) {
      auto counts = run(c.input, dry_run);
      ASSERT_FALSE(counts);
      EXPECT_EQ(counts.error().report(), c.error);
      EXPECT_EQ(all_rows(), before);
      expect_no_seen_table();
    }
  }
}

}  // namespace
}  // namespace qb
