/*
 * Gives database tests a migrated database in a temporary directory, together with ways to fill
 * it, read it back and watch or fail the statements run on it. `SetUp` opens the database; the
 * helpers then share one connection that is leased at first use and held until `release()`. A test
 * usually inserts rows, releases that connection, runs the code under test and reads the result
 * through a newly leased one. The statement helpers install a hook on the database itself, not on
 * the test's connection.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chunk_input.hpp"
#include "db/database.hpp"
#include "temp_dir.hpp"

namespace qb::testing {

// The stored form of a torrent row, for comparing whole rows.
struct Row {
  std::string name;
  std::int64_t total_size = 0;
  std::int64_t file_count = 0;
  std::string category;
  std::string source;
  // One path per line, separated by line feeds without a trailing one, as `insert` writes them.
  std::string paths;
  std::string first_seen_at;
  std::string updated_at;
  std::int64_t seeders = 0;
  std::int64_t leechers = 0;

  // The defaulted comparison picks up a new field by itself, whereas the output below has to be
  // extended by hand to show it.
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << fmt::format(
               "{{name={} size={} files={} category={} source={} paths={} first={} updated={} s={} l={}}}", r.name,
               r.total_size, r.file_count, r.category, r.source, r.paths, r.first_seen_at, r.updated_at, r.seeders,
               r.leechers);
  }
};

// A hash whose 40 digits repeat `digit`.
inline std::string hash_of(char digit) { return std::string(40, digit); }

// A migrated database in a temporary directory, with helpers to put rows in and read them back.
class ImportDb : public ::testing::Test {
 protected:
  // When the assertion fails, `db_` stays null; GoogleTest does not run the test body after a
  // fatal failure in `SetUp`.
  void SetUp() override {
    auto db = open_database(dir_ / "qb.db", 8);
    ASSERT_TRUE(db) << db.error().report();
    db_ = std::make_unique<Database>(std::move(*db));
  }

  Database& db() { return *db_; }

  // Keeps one lease across calls, so a transaction or temporary table made by one helper call is
  // still there for the next.
  Connection& conn() {
    if (!lease_) {
      auto lease = db_->lease();
      EXPECT_TRUE(lease) << lease.error().report();
      lease_.emplace(std::move(*lease));
    }
    // The first star unwraps the optional, the second reaches the connection inside the lease.
    return **lease_;
  }

  // Gives the test's own connection back so the code under test can lease it.
  void release() { lease_.reset(); }

  // ASSERT returns from this helper only; the calling test is marked as failed but goes on.
  void exec(const std::string& sql) {
    auto status = conn().execute(sql);
    ASSERT_TRUE(status) << sql << ": " << status.error().report();
  }

  // A torrent row with `files` files of 10 bytes each, named "<name>/f<i>.<ext>".
  void insert(const std::string& hash, const std::string& name, const std::string& source, const std::string& category,
              int files = 0, const std::string& ext = "bin") {
    // With name "a", two files and "bin" this gives "a/f0.bin" and "a/f1.bin" joined by a line
    // feed, and a total size of 2 * 10 = 20.
    std::string paths;
    for (int i = 0; i < files; ++i) paths += fmt::format("{}{}/f{}.{}", i ? "\n" : "", name, i, ext);
    // The values are pasted into the SQL unescaped, so a name must not contain a single quote and
    // the hash must have an even number of hexadecimal digits.
    exec(fmt::format(
        "INSERT INTO torrents (info_hash, name, total_size, file_count, category, source, paths, first_seen_at, "
        "updated_at, seeders, leechers) VALUES (x'{}', '{}', {}, {}, '{}', '{}', '{}', "
        "'2020-01-01T00:00:00+00:00', '2020-01-02T00:00:00+00:00', 5, 6)",
        hash, name, files * 10, files, category, source, paths));
    // Runs after the torrent is inserted, since each file finds its `torrent_id` by looking up the
    // hash.
    for (int i = 0; i < files; ++i)
      exec(
          fmt::format("INSERT INTO torrent_files (torrent_id, path, size) SELECT id, '{}/f{}.{}', 10 FROM torrents "
                      "WHERE info_hash = x'{}'",
                      name, i, ext, hash));
  }

  // Answers `nullopt` when the table has no row with this hash.
  std::optional<Row> row(const std::string& hash) {
    auto stmt = conn().prepare(
        "SELECT name, total_size, file_count, category, source, paths, first_seen_at, updated_at, seeders, "
        "leechers FROM torrents WHERE info_hash = x'" +
        hash + "'");
    EXPECT_TRUE(stmt);
    auto more = stmt->step();
    EXPECT_TRUE(more);
    if (!*more) return std::nullopt;
    // The column numbers follow the SELECT list, and the initializers follow the order of fields
    // in `Row`; all three have to change together.
    return Row{std::string(stmt->column_text(0)),
               stmt->column_int64(1),
               stmt->column_int64(2),
               std::string(stmt->column_text(3)),
               std::string(stmt->column_text(4)),
               std::string(stmt->column_text(5)),
               std::string(stmt->column_text(6)),
               std::string(stmt->column_text(7)),
               stmt->column_int64(8),
               stmt->column_int64(9)};
  }

  // For queries that yield at least one row; further rows and columns are ignored.
  std::int64_t scalar(const std::string& sql) {
    auto stmt = conn().prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    auto more = stmt->step();
    EXPECT_TRUE(more && *more) << sql;
    return stmt->column_int64(0);
  }

  std::string text(const std::string& sql) {
    auto stmt = conn().prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    auto more = stmt->step();
    EXPECT_TRUE(more && *more) << sql;
    return std::string(stmt->column_text(0));
  }

  // Every row, keyed by hexadecimal hash, to show that a failed run changed nothing.
  std::map<std::string, Row> all_rows() {
    std::map<std::string, Row> out;
    auto stmt = conn().prepare("SELECT lower(hex(info_hash)) FROM torrents");
    EXPECT_TRUE(stmt);
    // The hashes are collected first, then each row is read through `row()`, so both ways of
    // reading share one column list.
    std::vector<std::string> hashes;
    while (*stmt->step()) hashes.emplace_back(stmt->column_text(0));
    for (const auto& h : hashes) out[h] = *row(h);
    return out;
  }

  // The triggers on `torrents` with their definitions.
  std::map<std::string, std::string> triggers() {
    std::map<std::string, std::string> out;
    auto stmt = conn().prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'torrents'");
    EXPECT_TRUE(stmt);
    while (*stmt->step()) out[std::string(stmt->column_text(0))] = std::string(stmt->column_text(1));
    return out;
  }

  // Fails the test when the full-text index does not match the table.
  void expect_fts_consistent() {
    // An FTS5 command written as an insert. With rank 1 it also compares the index with the table
    // it was built from, not just its internal structure.
    auto status = conn().execute("INSERT INTO torrent_fts(torrent_fts, rank) VALUES('integrity-check', 1)");
    EXPECT_TRUE(status) << status.error().report();
  }

  std::int64_t fts_count(const std::string& match) {
    auto stmt = conn().prepare("SELECT count(*) FROM torrent_fts WHERE torrent_fts MATCH ?1");
    EXPECT_TRUE(stmt);
    // Bound instead of pasted, so quotes in a match expression reach FTS5 unchanged. Parameter
    // numbers start at 1.
    stmt->bind_text(1, match);
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
  }

  // Counts the statements the code under test runs whose text starts with `prefix`.
  std::shared_ptr<std::atomic<int>> count_statements(std::string prefix) {
    // Shared by the hook and the caller, so it stays valid whichever goes first; atomic, so counts
    // from several threads are not lost.
    auto counter = std::make_shared<std::atomic<int>>(0);
    db_->set_statement_fault([counter, prefix](std::string_view sql) -> std::optional<int> {
      // The comparison is case-sensitive and from the first character; `nullopt` then lets the
      // statement run as usual.
      if (sql.starts_with(prefix)) ++*counter;
      return std::nullopt;
    });
    return counter;
  }

  // Makes every statement starting with `prefix` fail with SQLITE_FULL (13).
  void fail_statements(std::string prefix) {
    db_->set_statement_fault([prefix](std::string_view sql) -> std::optional<int> {
      if (sql.starts_with(prefix)) return 13;
      return std::nullopt;
    });
  }

  // Members are destroyed in reverse order: the lease first, then the database, and the directory
  // last, once the connections using its files are gone.
  TempDir dir_;
  std::unique_ptr<Database> db_;
  std::optional<PooledConnection> lease_;
};

// The whole text arrives as a single chunk, so it does not exercise lines split over refills.
inline ChunkInput input_of(std::string text) { return ChunkInput({std::move(text)}); }

}  // namespace qb::testing
