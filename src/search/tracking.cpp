/*
 * Maintains a revision counter in the database and, through SQL triggers, one change row per
 * torrent, so that a reader holding an older revision can find what changed since.
 * ensure_change_tracking first asks tracking_complete whether everything exists and only then
 * takes the write lock to create it. read_tracking_state later reports the identity and revision
 * inside the caller's transaction.
 */
#include "search/tracking.hpp"

#include <random>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/log.hpp"
#include "db/connection.hpp"
#include "search/build.hpp"
#include "search/detail/tracking.hpp"

namespace qb {

namespace {

// Each trigger raises the counter before copying it into the change row, so the row carries the
// new number. With the counter at 7, inserting torrent 5 stores (5, 8, 8); an update that leaves
// name, paths and category alone then stores (5, 9, 8), because a text_revision of 0 never
// replaces an earlier one. A delete keeps its change row, which is how readers learn that the
// torrent is gone.
constexpr std::string_view tracking_batch = R"sql(
CREATE TABLE IF NOT EXISTS native_search_state (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    identity TEXT NOT NULL,
    revision INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS native_search_changes (
    torrent_id INTEGER PRIMARY KEY,
    revision INTEGER NOT NULL,
    text_revision INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS native_search_changes_revision_idx ON native_search_changes(revision);
CREATE TRIGGER IF NOT EXISTS native_search_insert AFTER INSERT ON torrents BEGIN
    UPDATE native_search_state SET revision = revision + 1 WHERE singleton = 1;
    INSERT INTO native_search_changes(torrent_id, revision, text_revision)
    SELECT new.id, revision, revision FROM native_search_state WHERE singleton = 1
    ON CONFLICT(torrent_id) DO UPDATE SET revision = excluded.revision, text_revision = excluded.text_revision;
END;
CREATE TRIGGER IF NOT EXISTS native_search_update AFTER UPDATE ON torrents BEGIN
    UPDATE native_search_state SET revision = revision + 1 WHERE singleton = 1;
    INSERT INTO native_search_changes(torrent_id, revision, text_revision)
    SELECT new.id, revision,
        CASE WHEN old.name IS NOT new.name OR old.paths IS NOT new.paths OR old.category IS NOT new.category
             THEN revision ELSE 0 END
    FROM native_search_state WHERE singleton = 1
    ON CONFLICT(torrent_id) DO UPDATE SET revision = excluded.revision,
        text_revision = CASE WHEN excluded.text_revision > 0 THEN excluded.text_revision ELSE text_revision END;
END;
CREATE TRIGGER IF NOT EXISTS native_search_delete AFTER DELETE ON torrents BEGIN
    UPDATE native_search_state SET revision = revision + 1 WHERE singleton = 1;
    INSERT INTO native_search_changes(torrent_id, revision, text_revision)
    SELECT old.id, revision, revision FROM native_search_state WHERE singleton = 1
    ON CONFLICT(torrent_id) DO UPDATE SET revision = excluded.revision, text_revision = excluded.text_revision;
END;
)sql";

// Whether every object of the batch and the state row exist, read without any lock a writer could hold.
Result<bool> tracking_complete(Connection& connection) {
  {
    auto objects = QB_TRY(connection.prepare_cached(
        "SELECT count(*) FROM sqlite_master WHERE "
        "(type='table' AND name IN ('native_search_state','native_search_changes')) OR "
        "(type='index' AND name='native_search_changes_revision_idx') OR "
        "(type='trigger' AND name IN ('native_search_insert','native_search_update','native_search_delete'))"));
    if (!QB_TRY(objects.step())) return Error("query returned no rows");
    // Two tables, one index and three triggers make 6. Returning here also keeps the next
    // statement from being prepared against a state table that does not exist, which SQLite
    // reports as an error.
    if (objects.column_int64(0) != 6) return false;
  }
  auto row = QB_TRY(connection.prepare_cached("SELECT EXISTS(SELECT 1 FROM native_search_state WHERE singleton=1)"));
  if (!QB_TRY(row.step())) return Error("query returned no rows");
  return row.column_int64(0) != 0;
}

}  // namespace

// Two 64-bit draws, each padded to 16 digits, give 32 hex digits whatever their values. The
// generator is seeded once per thread, so threads share no state and need no lock.
std::string random_hex_identity() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return fmt::format("{:016x}{:016x}", generator(), generator());
}

Status ensure_change_tracking(Connection& connection, std::stop_token stop) {
  // Every build calls this, and a write lock would make it wait for (or fail behind) any long writer although
  // tracking, once made, never goes away: read first.
  while (true) {
    if (QB_TRY(tracking_complete(connection))) return {};
    // A shutdown does not wait for the writer: at most one busy timeout.
    if (stop.stop_requested()) return Error(std::string(build_stopped_message));
    // IMMEDIATE takes the write lock up front, so contention shows up here, where it can be
    // retried, and not halfway through the batch.
    auto begun = connection.execute("BEGIN IMMEDIATE");
    if (begun) break;
    // The low byte of an extended code is its primary code, so variants such as
    // SQLITE_BUSY_SNAPSHOT (517, low byte 5) count as busy too. Other failures return at once.
    if ((connection.extended_error_code() & 0xff) != SQLITE_BUSY) return begun;
    // Another writer outlasted the busy timeout. Wait for it rather than fail the build; it may even have made
    // the tracking meanwhile.
    QB_WARN(log::db, "Native search change tracking waits for another writer", {"error", begun.error().message()});
  }
  // Run as a lambda so that a failure at any step, COMMIT included, comes back as one status and
  // reaches the rollback below.
  auto body = [&]() -> Status {
    QB_TRY(connection.execute(tracking_batch));
    // Prepared only after the batch, since the table must exist by then. OR IGNORE keeps a row
    // already there, with its identity and revision, for instance when another connection created
    // it between the check and the lock.
    auto insert = QB_TRY(connection.prepare(
        "INSERT OR IGNORE INTO native_search_state(singleton, identity, revision) VALUES(1, ?1, 0)"));
    insert.bind_text(1, random_hex_identity());
    QB_TRY(insert.run());
    return connection.execute("COMMIT");
  };
  auto status = body();
  if (!status) rollback_if_open(connection);
  return status;
}

Result<TrackingState> read_tracking_state(Connection& connection) {
  {
    auto exists = QB_TRY(connection.prepare_cached(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='native_search_state' AND type='table')"));
    if (!QB_TRY(exists.step())) return Error("query returned no rows");
    // A database without tracking is a normal answer, not an error. A state table without its row,
    // however, fails below.
    if (exists.column_int64(0) == 0) return TrackingState{};
  }
  auto row = QB_TRY(connection.prepare_cached("SELECT identity, revision FROM native_search_state WHERE singleton=1"));
  if (!QB_TRY(row.step())) return Error("query returned no rows");
  TrackingState state;
  state.identity = std::string(QB_TRY(row.get_text(0)));
  state.revision = QB_TRY(row.get_int64(1));
  return state;
}

}  // namespace qb
