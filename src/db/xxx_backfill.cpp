/*
 * Moves stored torrents into category `xxx` in one of two ways. The scan walks the table by id in
 * batches, each in its own transaction, and asks the classifier about rows whose texts look adult.
 * The export way loads the listed hashes into a temporary table and updates all matching torrents
 * with one statement. Both count as they go and leave the stored torrents unchanged in a dry run.
 */
#include "db/xxx_backfill.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/file_record.hpp"
#include "common/info_hash.hpp"
#include "common/log.hpp"
#include "db/classifier.hpp"
#include "db/detail/saturating.hpp"
#include "db/import_records.hpp"

namespace qb {

namespace {

// An empty table gives 0, so the first batch finds no rows and the run ends with zero counts.
constexpr std::string_view max_id_sql = "SELECT coalesce(max(id), 0) FROM torrents";

// Paging goes by id and not by offset: updated rows drop out of the filter, and an offset would
// then skip rows that were never looked at.
constexpr std::string_view batch_sql = R"sql(SELECT id, name, paths FROM torrents
WHERE id > ?1 AND id <= ?2 AND category <> 'xxx' ORDER BY id LIMIT 1000)sql";

// The id bounds are repeated on the full-text side so each batch only visits its window of the index.
constexpr std::string_view prefiltered_batch_sql = R"sql(SELECT id, name, paths FROM torrents
WHERE id > ?1 AND id <= ?2 AND category <> 'xxx' AND id IN (SELECT rowid FROM torrent_fts
WHERE torrent_fts MATCH ?3 AND rowid > ?1 AND rowid <= ?2
AND rowid NOT IN (SELECT id FROM torrents WHERE category = 'xxx')) ORDER BY id LIMIT 1000)sql";

constexpr std::string_view files_sql = "SELECT path, size FROM torrent_files WHERE torrent_id = ?1";
constexpr std::string_view update_row_sql = "UPDATE torrents SET category = 'xxx' WHERE id = ?1";

// The words of the adult test, each as a quoted phrase.
constexpr std::string_view prefilter_match =
    R"("xxx" OR "porn" OR "porno" OR "pornography" OR "pornographic" OR "onlyfans" OR "hentai" OR "blowjob" OR )"
    R"("blowjobs" OR "milf" OR "milfs" OR "orgy" OR "threesome")";

// The key drops repeated hashes, together with INSERT OR IGNORE, and serves the lookups of the two
// queries below.
constexpr std::string_view create_seen_sql = "CREATE TEMP TABLE xxx_seen (info_hash BLOB PRIMARY KEY) WITHOUT ROWID";
constexpr std::string_view insert_seen_sql = "INSERT OR IGNORE INTO xxx_seen VALUES (?1)";
// Selects the same rows as update_seen_sql, so the count of a dry run tells what a real run would
// change. Keep the two conditions alike.
constexpr std::string_view count_seen_sql = R"sql(SELECT count(*) FROM torrents
WHERE info_hash IN (SELECT info_hash FROM xxx_seen)
AND id NOT IN (SELECT id FROM torrents WHERE category = 'xxx'))sql";
constexpr std::string_view update_seen_sql = R"sql(UPDATE torrents SET category = 'xxx' WHERE id IN (
SELECT id FROM torrents WHERE info_hash IN (SELECT info_hash FROM xxx_seen)
AND id NOT IN (SELECT id FROM torrents WHERE category = 'xxx')
))sql";
constexpr std::string_view drop_seen_sql = "DROP TABLE xxx_seen";

// Owns its texts, because SQLite's column memory does not outlive the next step of the query.
struct Candidate {
  std::int64_t id;
  std::string name;
  std::string paths;
};

// Reads the whole batch into memory, so the select has run to its end before the caller updates
// the same table.
Result<std::vector<Candidate>> read_batch(Connection& connection, std::int64_t cursor, std::int64_t max_id,
                                          bool use_prefilter) {
  Statement query = QB_TRY(connection.prepare_cached(use_prefilter ? prefiltered_batch_sql : batch_sql));
  query.bind_int64(1, cursor).bind_int64(2, max_id);
  // Only the prefiltered query has a third parameter. The first two occur several times in it but
  // are bound once.
  if (use_prefilter) query.bind_text(3, prefilter_match);
  std::vector<Candidate> rows;
  rows.reserve(backfill_batch_rows);
  while (QB_TRY(query.step())) {
    rows.push_back(Candidate{QB_TRY(query.get_int64(0)), std::string(QB_TRY(query.get_text(1))),
                             std::string(QB_TRY(query.get_text(2)))});
  }
  return rows;
}

// Runs the caller's prepared statement again for another torrent. The reset has to come before the
// bind, as SQLite refuses to bind a statement that is still in the middle of a run.
Result<std::vector<FileRecord>> read_files(Statement& files, std::int64_t torrent_id) {
  files.reset();
  files.bind_int64(1, torrent_id);
  std::vector<FileRecord> out;
  while (QB_TRY(files.step())) {
    std::int64_t size = QB_TRY(files.get_int64(1));
    out.push_back(FileRecord{std::string(QB_TRY(files.get_text(0))), size < 0 ? 0 : static_cast<std::uint64_t>(size)});
  }
  return out;
}

// Returns the first column of the first row; a query without rows is an error, which the aggregate
// queries used here do not cause.
Result<std::int64_t> single_int(Connection& connection, std::string_view sql) {
  Statement stmt = QB_TRY(connection.prepare(sql));
  if (!QB_TRY(stmt.step())) return Error("query returned no rows");
  return stmt.get_int64(0);
}

}  // namespace

// Each turn of the loop handles one batch and commits it. An error therefore loses only the
// current batch, and other writers get a chance between two batches.
Result<BackfillCounts> backfill_xxx(const Database& database, bool dry_run, bool use_prefilter) {
  PooledConnection lease = QB_TRY(database.lease());
  Connection& connection = *lease;
  // Rows added during the run lie outside the window and are not visited.
  const std::int64_t max_id = QB_TRY(single_int(connection, max_id_sql));
  // A real run takes the write lock at the start, so no other writer can change the rows between
  // the read and the updates. A dry run needs no write lock.
  const auto kind = dry_run ? TransactionKind::deferred : TransactionKind::immediate;
  std::int64_t cursor = 0;
  BackfillCounts counts;
  while (true) {
    Transaction transaction = QB_TRY(Transaction::begin(connection, kind));
    std::vector<Candidate> rows = QB_TRY(read_batch(connection, cursor, max_id, use_prefilter));
    if (rows.empty()) return counts;  // the transaction only read; it is rolled back
    {
      // Both statements live in this inner block so that they are gone before the commit.
      Statement files = QB_TRY(connection.prepare_cached(files_sql));
      Statement update = QB_TRY(connection.prepare_cached(update_row_sql));
      for (const Candidate& row : rows) {
        // Moves on for every row, matching or not. After a batch that ends at id 1500 the next one
        // asks for ids above 1500; without this, rows that do not match would be read again
        // without end.
        cursor = row.id;
        counts.scanned = detail::saturating_add(counts.scanned, 1);
        // The cheap test on the texts already in memory comes first, so the file list is read only
        // for likely rows.
        if (!is_adult_text(row.name) && !is_adult_text(row.paths)) continue;
        std::vector<FileRecord> row_files = QB_TRY(read_files(files, row.id));
        // An adult word alone is not enough: the classifier decides with the name and the files.
        if (classify_torrent(row.name, row_files) != Category::xxx) continue;
        counts.matched = detail::saturating_add(counts.matched, 1);
        if (dry_run) continue;
        update.reset();
        update.bind_int64(1, row.id);
        QB_TRY(update.run());
        counts.updated = detail::saturating_add(counts.updated, static_cast<std::uint64_t>(connection.changes()));
      }
    }
    QB_TRY(transaction.commit());
    QB_INFO(log::db, "XXX backfill progress", {"scanned", counts.scanned}, {"matched", counts.matched},
            {"updated", counts.updated});
  }
}

// Any bad line, wrong category or failed statement returns early, and the open transaction then
// takes back everything done so far.
Result<BackfillCounts> backfill_xxx_from_export(const Database& database, ImportInput& input, bool dry_run) {
  PooledConnection lease = QB_TRY(database.lease());
  Connection& connection = *lease;
  // The temporary table is made inside the transaction, so a roll-back removes it too.
  Transaction transaction =
      QB_TRY(Transaction::begin(connection, dry_run ? TransactionKind::deferred : TransactionKind::immediate));
  // A temporary table belongs to the connection, which returns to the pool afterwards. It must be
  // gone by then, or the next import on this connection could not create it.
  QB_TRY(connection.execute(create_seen_sql));
  BackfillCounts counts;
  {
    Statement insert = QB_TRY(connection.prepare(insert_seen_sql));
    // `n` also grows on empty lines, so the number in an error message counts every line read.
    for (std::uint64_t n = 1;; ++n) {
      std::optional<std::string> line = QB_TRY(read_import_line(input, n, "XXX"));
      if (!line) break;
      if (line->empty()) continue;
      auto record = parse_category_import(*line);
      if (!record) return std::move(record).error().context(fmt::format("invalid JSON on XXX line {}", n));
      if (record->category != Category::xxx) return Error(fmt::format("XXX line {} must have category xxx", n));
      InfoHash hash = QB_TRY(parse_info_hash(record->info_hash));
      insert.reset();
      insert.bind_blob(1, hash.as_bytes());
      QB_TRY(insert.run());
      // Counts lines, not distinct hashes: three lines with one hash add 3, though the table holds
      // it once.
      counts.scanned = detail::saturating_add(counts.scanned, 1);
    }
  }
  // Must run before the update, after which the selection would be empty.
  counts.matched = static_cast<std::uint64_t>(QB_TRY(single_int(connection, count_seen_sql)));
  if (dry_run) {
    QB_TRY(connection.execute(drop_seen_sql));
    transaction.rollback();
    return counts;
  }
  QB_TRY(connection.execute(update_seen_sql));
  // Taken directly after the update, because the connection reports the changes of its latest data
  // statement.
  counts.updated = static_cast<std::uint64_t>(connection.changes());
  QB_TRY(connection.execute(drop_seen_sql));
  QB_TRY(transaction.commit());
  return counts;
}

}  // namespace qb
