/*
 * Builds the torrent database and brings older ones up to the same layout, then gives bulk writers
 * the means to suspend full-text upkeep. The migration runs on every call and relies on IF NOT
 * EXISTS and on probes of the existing schema rather than on a version number. Its order matters:
 * tables come first, then triggers, then added columns, then the indexes that use those columns.
 * In normal use the triggers on the torrents table keep the full-text index in step with each row.
 */
#include "db/schema.hpp"

#include <string>

#include <fmt/format.h>

namespace qb {

namespace {

// The state table holds one row, and INSERT OR IGNORE leaves its running sums alone when the batch
// runs again. The triggers apply differences: replacing 100 bytes of metadata with 160 while the
// peers stay the same adds 60 to bytes and nothing to entries. An upsert that hits an existing row
// fires the update trigger and not the insert one, so the entry is not counted twice.
constexpr std::string_view preview_cache_batch = R"sql(
CREATE TABLE IF NOT EXISTS preview_bootstrap_state (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    bytes INTEGER NOT NULL DEFAULT 0,
    entries INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO preview_bootstrap_state(singleton) VALUES(1);
CREATE TABLE IF NOT EXISTS preview_bootstrap (
    info_hash BLOB PRIMARY KEY CHECK(length(info_hash) = 20),
    info_bytes BLOB NOT NULL,
    peers TEXT NOT NULL,
    peers_at INTEGER NOT NULL,
    last_used INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS preview_bootstrap_last_used ON preview_bootstrap(last_used);
CREATE TRIGGER IF NOT EXISTS preview_bootstrap_insert AFTER INSERT ON preview_bootstrap BEGIN
    UPDATE preview_bootstrap_state SET bytes = bytes + length(new.info_bytes) + length(new.peers),
        entries = entries + 1 WHERE singleton = 1;
END;
CREATE TRIGGER IF NOT EXISTS preview_bootstrap_update AFTER UPDATE OF info_bytes, peers ON preview_bootstrap BEGIN
    UPDATE preview_bootstrap_state SET bytes = bytes + length(new.info_bytes) + length(new.peers)
        - length(old.info_bytes) - length(old.peers) WHERE singleton = 1;
END;
CREATE TRIGGER IF NOT EXISTS preview_bootstrap_delete AFTER DELETE ON preview_bootstrap BEGIN
    UPDATE preview_bootstrap_state SET bytes = bytes - length(old.info_bytes) - length(old.peers),
        entries = entries - 1 WHERE singleton = 1;
END;
)sql";

// The full-text table uses external content: it stores only the index and reads the columns back
// from torrents, with id as the shared rowid. Whatever changes name, paths or category must
// therefore update the index as well. IF NOT EXISTS leaves an older torrents table as it is,
// without any columns it lacks. The cascade to torrent_files works only on connections with
// foreign keys enabled.
constexpr std::string_view torrent_tables_batch = R"sql(
CREATE TABLE IF NOT EXISTS torrents (
    id INTEGER PRIMARY KEY,
    info_hash BLOB NOT NULL UNIQUE CHECK(length(info_hash) = 20),
    name TEXT NOT NULL CHECK(length(name) BETWEEN 1 AND 512),
    total_size INTEGER NOT NULL DEFAULT 0 CHECK(total_size >= 0),
    file_count INTEGER NOT NULL DEFAULT 0 CHECK(file_count >= 0),
    category TEXT NOT NULL DEFAULT 'unknown',
    source TEXT NOT NULL,
    paths TEXT NOT NULL DEFAULT '',
    first_seen_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    seeders INTEGER NOT NULL DEFAULT 0,
    leechers INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS torrents_category_updated_idx ON torrents(category, updated_at DESC);
CREATE INDEX IF NOT EXISTS torrents_updated_idx ON torrents(updated_at DESC, id DESC);
CREATE TABLE IF NOT EXISTS torrent_files (
    id INTEGER PRIMARY KEY,
    torrent_id INTEGER NOT NULL REFERENCES torrents(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    size INTEGER NOT NULL CHECK(size >= 0)
);
CREATE INDEX IF NOT EXISTS torrent_files_torrent_idx ON torrent_files(torrent_id);
CREATE VIRTUAL TABLE IF NOT EXISTS torrent_fts USING fts5(
    name,
    paths,
    category,
    content='torrents',
    content_rowid='id',
    tokenize='unicode61 remove_diacritics 2'
);
)sql";

// Every key ends in id, which gives rows with equal sort values a fixed order. The indexes that
// begin with category serve the same orders within one category. This batch fails if the
// peer-count columns are missing, so it has to run after they are added.
constexpr std::string_view order_indexes_batch = R"sql(
CREATE INDEX IF NOT EXISTS torrents_updated_idx ON torrents(updated_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS torrents_seeders_order_idx ON torrents(seeders DESC, updated_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS torrents_leechers_order_idx ON torrents(leechers DESC, updated_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS torrents_size_order_idx ON torrents(total_size DESC, id DESC);
CREATE INDEX IF NOT EXISTS torrents_name_order_idx ON torrents(name COLLATE NOCASE ASC, id DESC);
CREATE INDEX IF NOT EXISTS torrents_category_updated_order_idx ON torrents(category, updated_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS torrents_category_seeders_order_idx
    ON torrents(category, seeders DESC, updated_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS torrents_category_leechers_order_idx
    ON torrents(category, leechers DESC, updated_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS torrents_category_size_order_idx ON torrents(category, total_size DESC, id DESC);
CREATE INDEX IF NOT EXISTS torrents_category_name_order_idx ON torrents(category, name COLLATE NOCASE ASC, id DESC);
)sql";

constexpr std::string_view drop_fts_triggers_batch = R"sql(
DROP TRIGGER torrents_fts_insert;
DROP TRIGGER torrents_fts_delete;
DROP TRIGGER torrents_fts_update;
)sql";

// The full-text triggers, written once: {0} is "IF NOT EXISTS " where the schema creates them only when missing.
constexpr std::string_view fts_triggers_template = R"sql(
CREATE TRIGGER {0}torrents_fts_insert AFTER INSERT ON torrents BEGIN
    INSERT INTO torrent_fts(rowid, name, paths, category)
    VALUES (new.id, new.name, new.paths, new.category);
END;
CREATE TRIGGER {0}torrents_fts_delete AFTER DELETE ON torrents BEGIN
    INSERT INTO torrent_fts(torrent_fts, rowid, name, paths, category)
    VALUES ('delete', old.id, old.name, old.paths, old.category);
END;
CREATE TRIGGER {0}torrents_fts_update AFTER UPDATE ON torrents
    WHEN old.name IS NOT new.name OR old.paths IS NOT new.paths OR old.category IS NOT new.category
BEGIN
    INSERT INTO torrent_fts(torrent_fts, rowid, name, paths, category)
    VALUES ('delete', old.id, old.name, old.paths, old.category);
    INSERT INTO torrent_fts(rowid, name, paths, category)
    VALUES (new.id, new.name, new.paths, new.category);
END;
)sql";

// The text passes through fmt, so a literal brace added to the template would have to be doubled.
// In those triggers the 'delete' command must carry the old column values, because the index
// cannot read them back once the row in torrents has changed.
std::string fts_triggers_sql(bool only_when_missing) {
  return fmt::format(fmt::runtime(fts_triggers_template), only_when_missing ? "IF NOT EXISTS " : "");
}

// Older databases lack the peer-count columns; a failed ALTER is left for the first statement that needs
// the column to report.
void add_column_when_missing(Connection& connection, std::string_view probe, std::string_view alter) {
  // The probe is prepared but not run. SQLite resolves column names while preparing, so an unknown
  // column fails here even when the table is empty.
  if (connection.prepare(probe)) return;
  (void)connection.execute(alter);
}

// Older update triggers rewrote the full-text row on every update, even of the peer counts alone.
Status upgrade_fts_triggers(Connection& connection) {
  std::string sql;
  {
    // The trigger is expected to exist by now, because migrate_schema has just created it if it
    // was missing.
    Statement stmt =
        QB_TRY(connection.prepare("SELECT sql FROM sqlite_master WHERE type='trigger' AND name='torrents_fts_update'"));
    bool row = QB_TRY(stmt.step());
    if (!row) return Error("query returned no rows");
    sql = std::string(QB_TRY(stmt.get_text(0)));
  }
  // The stored definition is recognised by this piece of its text. If the WHEN clause in the
  // template is reworded, this string must change with it, or the triggers would be dropped and
  // created again on every migration.
  if (sql.find("WHEN old.name IS NOT new.name") != std::string::npos) return {};
  // One transaction covers the drop and the creation, so a failure keeps the old triggers and no
  // other connection can write to torrents while they are gone.
  Transaction transaction = QB_TRY(Transaction::begin(connection, TransactionKind::immediate));
  QB_TRY(connection.execute(drop_fts_triggers_batch));
  QB_TRY(connection.execute(fts_triggers_sql(false)));
  return transaction.commit();
}

}  // namespace

Status migrate_schema(Connection& connection) {
  QB_TRY(connection.execute(preview_cache_batch));
  QB_TRY(connection.execute(torrent_tables_batch));
  // Triggers that already exist are kept here, even with an outdated body; the last step replaces
  // those.
  QB_TRY(connection.execute(fts_triggers_sql(true)));
  add_column_when_missing(connection, "SELECT seeders FROM torrents LIMIT 1",
                          "ALTER TABLE torrents ADD COLUMN seeders INTEGER NOT NULL DEFAULT 0");
  add_column_when_missing(connection, "SELECT leechers FROM torrents LIMIT 1",
                          "ALTER TABLE torrents ADD COLUMN leechers INTEGER NOT NULL DEFAULT 0");
  QB_TRY(connection.execute(order_indexes_batch));
  return upgrade_fts_triggers(connection);
}

Status drop_fts_triggers(Connection& connection) { return connection.execute(drop_fts_triggers_batch); }

Status create_fts_triggers(Connection& connection) { return connection.execute(fts_triggers_sql(false)); }

// This is an FTS5 command that discards the index and reads all of torrents again, so its cost
// follows the size of the table and not the number of rows just written.
Status rebuild_fts_index(Connection& connection) {
  return connection.execute("INSERT INTO torrent_fts(torrent_fts) VALUES('rebuild')");
}

}  // namespace qb
