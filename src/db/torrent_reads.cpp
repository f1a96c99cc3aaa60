/*
 * Answers lookups by info hash and table totals, each on a connection leased for the call. The
 * detail lookup that takes a database parses the hash, opens a read transaction and passes the
 * work to the one that takes a connection, which runs separate queries for the torrent row and its
 * files.
 */
#include "db/torrent_reads.hpp"

#include "db/detail/file_size.hpp"

namespace qb {

namespace {

constexpr std::string_view detail_row_sql =
    "SELECT info_hash, name, total_size, file_count, category, source,\n"
    "first_seen_at, updated_at, seeders, leechers\n"
    "FROM torrents WHERE info_hash = ?1";

// Paths sort by byte value, so uppercase ASCII comes before lowercase.
constexpr std::string_view detail_files_sql =
    "SELECT path, size FROM torrent_files\n"
    "WHERE torrent_id = (SELECT id FROM torrents WHERE info_hash = ?1)\n"
    "ORDER BY path";

Result<std::uint64_t> count_rows(Connection& connection, std::string_view sql) {
  Statement stmt = QB_TRY(connection.prepare_cached(sql));
  if (!QB_TRY(stmt.step())) return Error("query returned no rows");
  std::int64_t count = QB_TRY(stmt.get_int64(0));
  // Clamping before the cast keeps a negative value from becoming a huge unsigned one.
  return count < 1 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

Result<std::optional<TorrentSummary>> torrent_detail(const Database& database, std::string_view info_hash) {
  InfoHash hash = QB_TRY(parse_info_hash(info_hash));
  PooledConnection lease = QB_TRY(database.lease());
  // Both queries see the same snapshot, so the summary and the file list agree even if another
  // connection writes between them.
  Transaction read = QB_TRY(Transaction::begin(*lease));
  auto summary = QB_TRY(torrent_detail(*lease, hash));
  // Nothing was written; ending the read transaction without a commit is enough.
  read.rollback();
  return summary;
}

// Opens no transaction of its own; a caller that needs the row and the files to match must already
// hold one.
Result<std::optional<TorrentSummary>> torrent_detail(Connection& connection, const InfoHash& info_hash) {
  TorrentSummary summary;
  {
    Statement row = QB_TRY(connection.prepare_cached(detail_row_sql));
    row.bind_blob(1, info_hash.as_bytes());
    // An unknown hash gives an empty optional, not an error, and the file query is skipped.
    if (!QB_TRY(row.step())) return std::optional<TorrentSummary>();
    summary = QB_TRY(summary_from_row(row));
  }
  std::vector<FileRecord> files;
  {
    Statement rows = QB_TRY(connection.prepare_cached(detail_files_sql));
    rows.bind_blob(1, info_hash.as_bytes());
    while (QB_TRY(rows.step())) files.push_back(QB_TRY(file_from_row(rows)));
  }
  summary.files = std::move(files);
  return std::optional<TorrentSummary>(std::move(summary));
}

Result<bool> has_metadata(const Database& database, const InfoHash& info_hash) {
  PooledConnection lease = QB_TRY(database.lease());
  // A torrent stored with a file_count of 0, as the summary import writes it, counts as having no
  // metadata.
  Statement stmt = QB_TRY(lease->prepare_cached("SELECT 1 FROM torrents WHERE info_hash = ?1 AND file_count > 0"));
  stmt.bind_blob(1, info_hash.as_bytes());
  return QB_TRY(stmt.step());
}

Result<DatabaseStats> database_stats(const Database& database) {
  PooledConnection lease = QB_TRY(database.lease());
  DatabaseStats stats;
  stats.torrents = QB_TRY(count_rows(*lease, "SELECT count(*) FROM torrents"));
  stats.files = QB_TRY(count_rows(*lease, "SELECT count(*) FROM torrent_files"));
  stats.database_bytes = file_size_or_zero(database.path());
  return stats;
}

}  // namespace qb
