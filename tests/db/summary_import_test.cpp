/*
 * Runs summary imports, one JSON object per line, against a real database and checks the returned
 * count or error and then what the tables hold. Cases in SummaryImportBoth run once per import
 * function, so they state the rules the two share. Cases in SummaryImport cover where they differ:
 * import_summaries commits in batches of 10000 records, while import_summaries_rebuilding_fts does
 * the whole run in one transaction. Records are built as text by summary(), wrapped as an input,
 * and imported after release(). The full-text index and its triggers are checked along with the
 * rows.
 */
#include "db/summary_import.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "import_fixture.hpp"

namespace qb {
namespace {

using testing::hash_of;
using testing::input_of;
using testing::Row;

// Builds one import line, newline included. The size is a string so that a case can pass a number
// too large for a signed 64-bit integer. Values go in unescaped, so a quote or backslash in a name
// would break the JSON.
std::string summary(const std::string& hash, const std::string& name, const std::string& category,
                    const std::string& first_seen = "2024-05-01T12:00:00Z", const std::string& extra = "",
                    const std::string& size = "100") {
  // Doubled braces are literal braces to fmt. The last placeholder before the closing brace takes
  // extra members, so a non-empty extra must begin with its own comma, as in ,"seeders":7.
  return fmt::format(R"({{"info_hash":"{}","name":"{}","total_size":{},"category":"{}","first_seen_at":"{}"{}}})", hash,
                     name, size, category, first_seen, extra) +
         "\n";
}

using ImportFn = Result<std::uint64_t> (*)(const Database&, ImportInput&);

struct Variant {
  const char* name;
  ImportFn run;
  // Lets GoogleTest print the variant's name when a case fails.
  friend std::ostream& operator<<(std::ostream& os, const Variant& v) { return os << v.name; }
};

class SummaryImportBoth : public testing::ImportDb, public ::testing::WithParamInterface<Variant> {
 protected:
  // Takes the text by value and moves it into the input. The input is a named local because the
  // import functions take it by non-const reference.
  Result<std::uint64_t> run(std::string text) {
    release();
    auto input = input_of(std::move(text));
    return GetParam().run(db(), input);
  }
};

// The loops below that name their case c hide the hash of that name.
const std::string a = hash_of('a');
const std::string b = hash_of('b');
const std::string c = hash_of('c');
const std::string d = hash_of('d');

// Covers the normalising of a new row. The name is trimmed and cut from 600 to 512 characters,
// 14:00:00.5+02:00 is stored as 12:00:00.500 UTC in both time columns, and a total size of 2^64-1
// is capped at 2^63-1. The empty line between the first two records is not counted.
TEST_P(SummaryImportBoth, InsertsNewRowsAsImportedSummaries) {
  auto count = run(summary(a, "  Some Name  ", "video", "2024-05-01T14:00:00.5+02:00", R"(,"seeders":7,"leechers":8)") +
                   "\n" + summary(b, "", "unknown") +
                   summary(c, std::string(600, 'x'), "xxx", "2024-05-01T12:00:00Z", "", "18446744073709551615"));
  ASSERT_TRUE(count) << count.error().report();
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(row(a), (Row{"Some Name", 100, 0, "video", "import", "", "2024-05-01T12:00:00.500+00:00",
                         "2024-05-01T12:00:00.500+00:00", 7, 8}));
  EXPECT_EQ(row(b)->name, b);  // an empty name becomes the hash
  EXPECT_EQ(row(c)->name, std::string(512, 'x'));
  EXPECT_EQ(row(c)->total_size, 9223372036854775807);
  EXPECT_EQ(scalar("SELECT count(*) FROM torrent_files"), 0);
  EXPECT_EQ(fts_count("some"), 1);
  expect_fts_consistent();
}

// Each record but the one for d misses one condition: a and b have other sources, c is inserted
// with a 2 that d lacks, e already has a category, and the record for f brings none. The name and
// size in d's record differ from the stored ones and must be ignored.
TEST_P(SummaryImportBoth, OnlyFillsTheCategoryOfImportedUnknownRows) {
  insert(a, "dht", "dht", "unknown");
  insert(b, "manual", "manual", "unknown");
  insert(c, "files", "import", "unknown", 2);
  insert(d, "other import", "bulk-import", "unknown");
  const std::string e = hash_of('e'), f = hash_of('f');
  insert(e, "known", "import", "music");
  insert(f, "still unknown", "import", "unknown");
  auto before = all_rows();
  // The last record spells e's hash in upper case. It must neither change that row nor add
  // another, which the comparison of all rows below would show.
  auto count = run(summary(a, "n", "video") + summary(b, "n", "video") + summary(c, "n", "video") +
                   summary(d, "new name", "ebook", "2019-01-01T00:00:00Z", R"(,"seeders":0,"leechers":9)", "1") +
                   summary(e, "n", "video") + summary(f, "n", "unknown") + summary(hash_of('E'), "n", "game"));
  ASSERT_TRUE(count) << count.error().report();
  EXPECT_EQ(*count, 1u);
  auto after = all_rows();
  // Only the "-import" row changed: category, leechers above 0, updated_at from the record, even if older.
  Row filled = before[d];
  filled.category = "ebook";
  filled.leechers = 9;
  filled.updated_at = "2019-01-01T00:00:00+00:00";
  EXPECT_EQ(after[d], filled);
  after.erase(d);
  before.erase(d);
  EXPECT_EQ(after, before);
  EXPECT_EQ(fts_count("category:ebook"), 1);
  expect_fts_consistent();
}

// A later record in the same input sees what earlier ones wrote. A fill moves updated_at but
// leaves first_seen_at alone, and once b is a video, neither music nor unknown replaces it.
TEST_P(SummaryImportBoth, RepeatedHashesCountWhatChanged) {
  auto count = run(summary(a, "n", "unknown") + summary(a, "n", "video", "2024-06-01T00:00:00Z") +
                   summary(b, "n", "video") + summary(b, "n", "music") + summary(b, "n", "unknown"));
  ASSERT_TRUE(count) << count.error().report();
  EXPECT_EQ(*count, 3u);  // a: insert then fill; b: insert only
  EXPECT_EQ(row(a)->category, "video");
  EXPECT_EQ(row(a)->updated_at, "2024-06-01T00:00:00+00:00");
  EXPECT_EQ(row(a)->first_seen_at, "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(row(b)->category, "video");
}

TEST_P(SummaryImportBoth, UpperCaseHashAddressesTheSameRow) {
  std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  std::string lower = "abcdef0123456789abcdef0123456789abcdef01";
  auto count = run(summary(lower, "n", "unknown") + summary(upper, "n", "comic"));
  ASSERT_TRUE(count) << count.error().report();
  // One insert and one fill make 2, although only one row exists.
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(scalar("SELECT count(*) FROM torrents"), 1);
  EXPECT_EQ(row(lower)->category, "comic");
}

// A line holding just a carriage return counts as blank too. The rebuilding variant must leave its
// three triggers in place even when there was nothing to import.
TEST_P(SummaryImportBoth, EmptyInputImportsNothing) {
  auto count = run("\n\r\n");
  ASSERT_TRUE(count) << count.error().report();
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(scalar("SELECT count(*) FROM torrents"), 0);
  EXPECT_EQ(triggers().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Variants, SummaryImportBoth,
                         ::testing::Values(Variant{"batched", &import_summaries},
                                           Variant{"rebuilding", &import_summaries_rebuilding_fts}),
                         [](const auto& info) { return std::string(info.param.name); });

class SummaryImport : public testing::ImportDb {
 protected:
  // n good records with distinct hashes, then `tail`.
  static std::string records(int n, const std::string& tail = "") {
    std::string out;
    out.reserve(static_cast<std::size_t>(n) * 140);
    // Counting from i + 1 in 40 hex digits keeps the hashes distinct, and the names run from t0 to
    // t(n-1).
    for (int i = 0; i < n; ++i) out += summary(fmt::format("{:040x}", i + 1), fmt::format("t{}", i), "video");
    return out + tail;
  }
};

// Batches are counted by their BEGIN statements. The edges matter: 10000 records fill one batch
// without opening an empty second one, 10001 need two, and an empty input opens none.
TEST_F(SummaryImport, CommitsEveryTenThousandRecords) {
  struct Case {
    int records;
    int commits;
  } cases[] = {{0, 0}, {1, 1}, {10000, 1}, {10001, 2}};
  for (const auto& c : cases) {
    exec("DELETE FROM torrents");
    release();
    // Counting starts after the DELETE and release() so that just the import's own transactions
    // are seen.
    auto begins = count_statements("BEGIN");
    auto input = input_of(records(c.records));
    auto count = import_summaries(db(), input);
    ASSERT_TRUE(count) << count.error().report();
    EXPECT_EQ(*count, static_cast<std::uint64_t>(c.records));
    EXPECT_EQ(begins->load(), c.commits) << c.records;
    EXPECT_EQ(scalar("SELECT count(*) FROM torrents"), c.records);
  }
}

// An error loses the open batch but not those already committed. With 9999 good records before the
// bad line no batch was complete, so 0 rows remain; with 10000 the first batch stays. In the
// malformed hash case the five good records of the second batch go with it.
TEST_F(SummaryImport, ErrorsKeepTheBatchesWrittenBeforeThem) {
  const std::string bad_hash = summary("xyz", "n", "video");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // Index of the chunk whose read fails, or -1 for none. With a single chunk, 1 fails the read
    // that follows it.
    int fail_at_chunk;
    std::string error;
    int rows;
  } cases[] = {
      {"bad line after a full batch",
       {records(10000, "{\n")},
       -1,
       "invalid JSON on import line 10001\n\nCaused by:\n    EOF while parsing an object at line 1 column 2",
       10000},
      {"bad line on the last record of a batch",
       {records(9999, "{\n")},
       -1,
       "invalid JSON on import line 10000\n\nCaused by:\n    EOF while parsing an object at line 1 column 2",
       0},
      {"read error after a full batch",
       {records(10000)},
       1,
       "could not read import line 10001\n\nCaused by:\n    Input/output error (os error 5)",
       10000},
      {"malformed hash rolls its batch back",
       {records(10000, records(5) + bad_hash)},
       -1,
       "info hash must be hexadecimal",
       10000},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM torrents");
    release();
    ChunkInput input(c.chunks, c.fail_at_chunk);
    auto count = import_summaries(db(), input);
    ASSERT_FALSE(count) << c.name;
    EXPECT_EQ(count.error().report(), c.error) << c.name;
    EXPECT_EQ(scalar("SELECT count(*) FROM torrents"), c.rows) << c.name;
    expect_fts_consistent();
  }
}

TEST_F(SummaryImport, DatabaseErrorRollsTheBatchBack) {
  release();
  // All three records are accepted before COMMIT fails, so the rows must vanish although no insert
  // went wrong.
  fail_statements("COMMIT");
  auto input = input_of(records(3));
  auto count = import_summaries(db(), input);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().report(), "database or disk is full");
  db().set_statement_fault(nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM torrents"), 0);
}

// The failed run comes first, so the good run also proves that the failure left a usable database
// behind.
TEST_F(SummaryImport, RebuildingRunIsOneUnitThatRestoresTheTriggers) {
  insert(a, "kept", "dht", "video", 1);
  auto triggers_before = triggers();
  ASSERT_EQ(triggers_before.size(), 3u);
  // Extra triggers on the table stay in force throughout.
  exec("CREATE TABLE audit (n INTEGER)");
  exec("CREATE TRIGGER torrents_audit AFTER INSERT ON torrents BEGIN INSERT INTO audit VALUES (new.id); END");
  // Taken again so that the audit trigger is part of what both runs must preserve.
  triggers_before = triggers();
  release();

  auto bad = input_of(records(20000, "[]\n"));
  auto failed = import_summaries_rebuilding_fts(db(), bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid JSON on import line 20001");
  EXPECT_EQ(scalar("SELECT count(*) FROM torrents"), 1);
  EXPECT_EQ(triggers(), triggers_before);
  release();

  auto begins = count_statements("BEGIN");
  auto good = input_of(records(20000));
  auto count = import_summaries_rebuilding_fts(db(), good);
  ASSERT_TRUE(count) << count.error().report();
  EXPECT_EQ(*count, 20000u);
  EXPECT_EQ(begins->load(), 1);
  EXPECT_EQ(triggers(), triggers_before);
  // Exactly 20000, so the audit rows from the failed run were rolled back as well.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit"), 20000);
  EXPECT_EQ(fts_count("t19999"), 1);
  // The row that was there before the import must still be found after the index is rebuilt.
  EXPECT_EQ(fts_count("kept"), 1);
  expect_fts_consistent();
}

// A missing trigger stops the run before any row is kept, and the other two triggers must still be
// there afterwards.
TEST_F(SummaryImport, RebuildingRunFailsWithoutItsTriggers) {
  exec("DROP TRIGGER torrents_fts_update");
  release();
  auto input = input_of(records(2));
  auto count = import_summaries_rebuilding_fts(db(), input);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().report(), "no such trigger: torrents_fts_update");
  EXPECT_EQ(scalar("SELECT count(*) FROM torrents"), 0);
  EXPECT_EQ(triggers().size(), 2u);
}

}  // namespace
}  // namespace qb
