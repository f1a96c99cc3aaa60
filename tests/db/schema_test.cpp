/*
 * Checks migrate_schema on new, current and older databases by reading back what SQLite stores in
 * sqlite_master. Most tests open a bare connection, run the migration themselves and compare
 * schema snapshots; the last one goes through open_database and tests the finished schema in use.
 * Row-change totals from SQLite show whether a step wrote anything, and injected statement faults
 * show that a failed migration leaves the old triggers in place.
 */
#include "db/schema.hpp"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/database.hpp"
#include "temp_dir.hpp"

namespace qb {
namespace {

using testing::TempDir;

// A file that cannot be opened gives an empty string and no error, so a wrong path shows up only
// in later checks.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// type and name -> stored SQL ("" when SQLite keeps none, as for automatic indexes).
using Schema = std::map<std::pair<std::string, std::string>, std::string>;

// A missing trigger gives "", so comparing two missing ones would pass.
std::string trigger_sql(const Schema& schema, const std::string& name) {
  auto it = schema.find({"trigger", name});
  return it == schema.end() ? "" : it->second;
}

Schema schema_of(Connection& c) {
  Schema out;
  auto stmt = c.prepare("SELECT type, name, coalesce(sql, '') FROM sqlite_master");
  EXPECT_TRUE(stmt);
  // Each column is copied into a string because SQLite may reuse the text memory on the next step.
  while (*stmt->step()) {
    out[{std::string(stmt->column_text(0)), std::string(stmt->column_text(1))}] = std::string(stmt->column_text(2));
  }
  return out;
}

// Returns the first column of the first row. A failed EXPECT marks the test as failed but does not
// stop it, so the query has to be valid and yield a row.
std::int64_t scalar(Connection& c, const std::string& sql) {
  auto stmt = c.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << sql;
  return stmt->column_int64(0);
}

std::unique_ptr<Connection> open_plain(const std::filesystem::path& path) {
  auto c = Connection::open(path, OpenMode::read_write_create);
  EXPECT_TRUE(c);
  // SQLite leaves foreign keys off by default and keeps the setting per connection, so each one
  // opened here has to turn them on.
  EXPECT_TRUE((*c)->execute("PRAGMA foreign_keys = ON"));
  return std::move(*c);
}

// Compared as text with what SQLite stored, so spaces and line breaks count as well. IS NOT also
// compares NULL values correctly. The 'delete' row must pass the old text, because FTS5 needs it
// to find the tokens to remove before the new text goes in.
const char* const update_trigger_sql =
    "CREATE TRIGGER torrents_fts_update AFTER UPDATE ON torrents\n"
    "    WHEN old.name IS NOT new.name OR old.paths IS NOT new.paths OR old.category IS NOT new.category\n"
    "BEGIN\n"
    "    INSERT INTO torrent_fts(torrent_fts, rowid, name, paths, category)\n"
    "    VALUES ('delete', old.id, old.name, old.paths, old.category);\n"
    "    INSERT INTO torrent_fts(rowid, name, paths, category)\n"
    "    VALUES (new.id, new.name, new.paths, new.category);\n"
    "END";

TEST(Schema, NewDatabaseHoldsExactlyTheTorrentSchema) {
  TempDir dir;
  auto c = open_plain(dir / "qb.db");
  ASSERT_TRUE(migrate_schema(*c));
  std::set<std::pair<std::string, std::string>> names;
  for (const auto& [key, sql] : schema_of(*c)) names.insert(key);
  // The comparison is exact, so an extra object fails as well as a missing one. The
  // sqlite_autoindex entries come from SQLite itself and the torrent_fts_ tables from FTS5. There
  // is no torrent_fts_content table, as the index keeps no copy of the text.
  std::set<std::pair<std::string, std::string>> expected = {
      {"table", "preview_bootstrap_state"},
      {"table", "preview_bootstrap"},
      {"index", "sqlite_autoindex_preview_bootstrap_1"},
      {"index", "preview_bootstrap_last_used"},
      {"trigger", "preview_bootstrap_insert"},
      {"trigger", "preview_bootstrap_update"},
      {"trigger", "preview_bootstrap_delete"},
      {"table", "torrents"},
      {"index", "sqlite_autoindex_torrents_1"},
      {"index", "torrents_category_updated_idx"},
      {"index", "torrents_updated_idx"},
      {"table", "torrent_files"},
      {"index", "torrent_files_torrent_idx"},
      {"table", "torrent_fts"},
      {"table", "torrent_fts_data"},
      {"table", "torrent_fts_idx"},
      {"table", "torrent_fts_docsize"},
      {"table", "torrent_fts_config"},
      {"trigger", "torrents_fts_insert"},
      {"trigger", "torrents_fts_delete"},
      {"trigger", "torrents_fts_update"},
      {"index", "torrents_seeders_order_idx"},
      {"index", "torrents_leechers_order_idx"},
      {"index", "torrents_size_order_idx"},
      {"index", "torrents_name_order_idx"},
      {"index", "torrents_category_updated_order_idx"},
      {"index", "torrents_category_seeders_order_idx"},
      {"index", "torrents_category_leechers_order_idx"},
      {"index", "torrents_category_size_order_idx"},
      {"index", "torrents_category_name_order_idx"},
  };
  EXPECT_EQ(names, expected);
  EXPECT_EQ(trigger_sql(schema_of(*c), "torrents_fts_update"), update_trigger_sql);
  auto state = c->prepare("SELECT singleton, bytes, entries FROM preview_bootstrap_state");
  ASSERT_TRUE(state && *state->step());
  EXPECT_EQ(std::make_tuple(state->column_int64(0), state->column_int64(1), state->column_int64(2)),
            std::make_tuple(1, 0, 0));
  // No second row: the totals live in a single state row, which starts at zero.
  EXPECT_FALSE(*state->step());
}

TEST(Schema, MigratingTwiceChangesNothing) {
  TempDir dir;
  auto c = open_plain(dir / "qb.db");
  ASSERT_TRUE(migrate_schema(*c));
  auto first = schema_of(*c);
  // Counts rows inserted, updated or deleted on this connection, so an equal total after the
  // second run rules out rewrites that end in the same data.
  auto changes = sqlite3_total_changes64(c->handle());
  ASSERT_TRUE(migrate_schema(*c));
  EXPECT_EQ(schema_of(*c), first);
  EXPECT_EQ(sqlite3_total_changes64(c->handle()), changes);
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM preview_bootstrap_state"), 1);
}

TEST(Schema, OlderLayoutIsUpgradedInPlace) {
  TempDir dir;
  auto c = open_plain(dir / "legacy.db");
  ASSERT_TRUE(c->execute(read_file(std::filesystem::path(QB_TEST_DATA_DIR) / "legacy_schema.sql")));
  auto migrated = migrate_schema(*c);
  ASSERT_TRUE(migrated) << migrated.error().report();

  // Both old torrents survive, and the added count columns read 0 for them.
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM torrents WHERE seeders = 0 AND leechers = 0"), 2);
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM torrent_files"), 1);

  // Same triggers and indexes as a new database; the table text of torrents differs (added columns).
  auto fresh_conn = open_plain(dir / "fresh.db");
  ASSERT_TRUE(migrate_schema(*fresh_conn));
  auto fresh = schema_of(*fresh_conn);
  auto upgraded = schema_of(*c);
  // Automatic indexes are only checked for presence, as they have no SQL to compare. Since every
  // new object must be found here, equal sizes below mean that no old object is left over.
  for (const auto& [key, sql] : fresh) {
    ASSERT_TRUE(upgraded.count(key)) << key.second;
    if (key.first == "trigger" || (key.first == "index" && key.second.rfind("sqlite_", 0) != 0)) {
      EXPECT_EQ(upgraded[key], sql) << key.second;
    }
  }
  EXPECT_EQ(upgraded.size(), fresh.size());

  // The full-text index keeps its old rows and follows changes of the text columns only.
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM torrent_fts WHERE torrent_fts MATCH 'movie'"), 1);
  // The total includes rows written by triggers, so a change of exactly 1 is the torrents row
  // alone.
  auto before = sqlite3_total_changes64(c->handle());
  ASSERT_TRUE(c->execute("UPDATE torrents SET seeders = 5 WHERE id = 1"));
  EXPECT_EQ(sqlite3_total_changes64(c->handle()) - before, 1);  // no full-text writes
  before = sqlite3_total_changes64(c->handle());
  ASSERT_TRUE(c->execute("UPDATE torrents SET name = 'Renamed Film' WHERE id = 1"));
  EXPECT_GT(sqlite3_total_changes64(c->handle()) - before, 1);
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM torrent_fts WHERE torrent_fts MATCH 'renamed'"), 1);
  // The term came from the old name; finding it no longer proves that the trigger removed the old
  // tokens and did not just add new ones.
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM torrent_fts WHERE torrent_fts MATCH '1080p'"), 0);
  // FTS5 reports a problem found by this command as an SQL error, so a successful execute is the
  // check.
  ASSERT_TRUE(c->execute("INSERT INTO torrent_fts(torrent_fts) VALUES('integrity-check')"));
}

TEST(Schema, FailedTriggerSwapKeepsTheOldTriggers) {
  TempDir dir;
  auto c = open_plain(dir / "legacy.db");
  ASSERT_TRUE(c->execute(read_file(std::filesystem::path(QB_TEST_DATA_DIR) / "legacy_schema.sql")));
  auto old_schema = schema_of(*c);
  // The two faults hit different moments: a failing COMMIT comes after the swap was made, a
  // failing DROP stops it midway. The text must equal the migration's statement exactly, semicolon
  // included, or the fault never fires and the migration succeeds.
  for (const char* failing : {"COMMIT", "DROP TRIGGER torrents_fts_update;"}) {
    c->set_statement_fault(
        std::make_shared<const StatementFault>([failing](std::string_view sql) -> std::optional<int> {
          if (sql == failing) return SQLITE_FULL;
          return std::nullopt;
        }));
    auto migrated = migrate_schema(*c);
    ASSERT_FALSE(migrated) << failing;
    EXPECT_EQ(migrated.error().message(), "database or disk is full");
    // Autocommit is on again only when no transaction is left open, so the failed run must have
    // rolled back.
    EXPECT_TRUE(c->autocommit());
    auto now = schema_of(*c);
    for (const char* trigger : {"torrents_fts_insert", "torrents_fts_delete", "torrents_fts_update"}) {
      EXPECT_EQ(trigger_sql(now, trigger), trigger_sql(old_schema, trigger)) << failing << " " << trigger;
    }
  }
  c->set_statement_fault(nullptr);
  // The same connection can finish the migration once the fault is cleared, so a failed attempt
  // does not block a later one.
  ASSERT_TRUE(migrate_schema(*c));
  EXPECT_EQ(trigger_sql(schema_of(*c), "torrents_fts_update"), update_trigger_sql);
}

TEST(Schema, DeletingATorrentRemovesItsFilesAndIndexEntry) {
  TempDir dir;
  // The tables are used right away without a migrate_schema call, so open_database has to set them
  // up.
  auto db = open_database(dir / "qb.db", 16);
  ASSERT_TRUE(db);
  auto lease = db->lease();
  ASSERT_TRUE(lease);
  Connection& c = **lease;
  // The file row takes its torrent_id from last_insert_rowid(), so it must directly follow the
  // torrents insert in the same batch.
  ASSERT_TRUE(
      c.execute("INSERT INTO torrents (info_hash, name, source, paths, first_seen_at, updated_at) "
                "VALUES (x'0303030303030303030303030303030303030303', 'Penguin Documentary', 'dht', 'penguin.mkv', "
                "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
                "INSERT INTO torrent_files (torrent_id, path, size) VALUES (last_insert_rowid(), 'penguin.mkv', 5);"));
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM torrent_fts WHERE torrent_fts MATCH 'penguin'"), 1);
  // Deletes from torrents alone. The file row and the index entry have to go through the foreign
  // key and the delete trigger.
  ASSERT_TRUE(c.execute("DELETE FROM torrents"));
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM torrent_files"), 0);
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM torrent_fts WHERE torrent_fts MATCH 'penguin'"), 0);
}

}  // namespace
}  // namespace qb
