#include "db/ingest.hpp"

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/timestamp.hpp"
#include "config/config.hpp"
#include "db/classifier.hpp"
#include "db/magnet.hpp"
#include "db/torrent_reads.hpp"
#include "db/truncate_utf8.hpp"

namespace qb {

static_assert(max_torrent_files == max_metadata_files, "metadata.max_files is validated against the store's limit");

namespace {

constexpr std::uint64_t sql_integer_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::int64_t to_sql_size(std::uint64_t value) { return static_cast<std::int64_t>(std::min(value, sql_integer_max)); }

// "The row keeps its files": a record without files never replaces the text columns of a row with files.
constexpr std::string_view upsert_sql = R"sql(
INSERT INTO torrents (info_hash, name, total_size, file_count, category, source, paths, first_seen_at, updated_at,
                      seeders, leechers)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9, ?10)
ON CONFLICT(info_hash) DO UPDATE SET
    name = CASE WHEN excluded.file_count = 0 AND torrents.file_count > 0
                THEN torrents.name ELSE excluded.name END,
    total_size = CASE WHEN excluded.file_count = 0 AND torrents.file_count > 0
                      THEN torrents.total_size ELSE excluded.total_size END,
    file_count = CASE WHEN excluded.file_count = 0 AND torrents.file_count > 0
                      THEN torrents.file_count ELSE excluded.file_count END,
    category = CASE WHEN torrents.category = 'xxx' THEN 'xxx'
                    WHEN excluded.file_count = 0 AND torrents.file_count > 0 THEN torrents.category
                    ELSE excluded.category END,
    source = CASE WHEN excluded.file_count = 0 AND torrents.file_count > 0
                  THEN torrents.source ELSE excluded.source END,
    paths = CASE WHEN excluded.file_count = 0 AND torrents.file_count > 0
                 THEN torrents.paths ELSE excluded.paths END,
    seeders = CASE WHEN excluded.seeders > 0 THEN excluded.seeders ELSE torrents.seeders END,
    leechers = CASE WHEN excluded.leechers > 0 THEN excluded.leechers ELSE torrents.leechers END,
    updated_at = excluded.updated_at
)sql";

// SQLite's default wal_autocheckpoint: a commit that leaves this many frames in the WAL checkpoints.
constexpr int auto_checkpoint_frames = 1000;

int note_wal_frames(void* frames, sqlite3*, const char*, int count) {
  *static_cast<int*>(frames) = count;
  return SQLITE_OK;
}

struct PreparedTorrent {
  std::string name;
  std::vector<FileRecord> files;
  Category category = Category::unknown;
  std::uint64_t total_size = 0;
  std::string paths;
};

PreparedTorrent prepare_torrent(IngestRecord& record) {
  PreparedTorrent out;
  out.name = truncate_utf8(record.name, max_name_bytes);
  if (out.name.empty()) out.name = record.info_hash.to_hex();

  out.files.reserve(record.files.size());
  for (auto& file : record.files) {
    std::string path = truncate_utf8(file.path, max_path_bytes);
    if (!path.empty()) out.files.push_back(FileRecord{std::move(path), file.size});
  }
  out.category = classify_torrent(out.name, out.files);

  for (const auto& file : out.files) {
    std::uint64_t sum = out.total_size + file.size;
    out.total_size = sum < out.total_size ? std::numeric_limits<std::uint64_t>::max() : sum;
  }
  // The joining stops at the first path that does not fit; no later, shorter path is tried.
  for (const auto& file : out.files) {
    std::size_t length = out.paths.size() + (out.paths.empty() ? 0 : 1) + file.path.size();
    if (length > max_paths_text_bytes) break;
    if (!out.paths.empty()) out.paths += ' ';
    out.paths += file.path;
  }
  return out;
}

Result<IngestOutcome> write_torrent(const Database& database, Connection& connection, const IngestRecord& record,
                                    const PreparedTorrent& torrent, const std::string& now) {
  auto turn = database.write_turn();
  Transaction transaction = QB_TRY(Transaction::begin(connection, TransactionKind::immediate));
  bool created;
  {
    Statement exists = QB_TRY(connection.prepare_cached("SELECT 1 FROM torrents WHERE info_hash = ?1"));
    exists.bind_blob(1, record.info_hash.as_bytes());
    created = !QB_TRY(exists.step());
  }
  {
    Statement upsert = QB_TRY(connection.prepare_cached(upsert_sql));
    upsert.bind_blob(1, record.info_hash.as_bytes())
        .bind_text(2, torrent.name)
        .bind_int64(3, to_sql_size(torrent.total_size))
        .bind_int64(4, static_cast<std::int64_t>(torrent.files.size()))
        .bind_text(5, category_name(torrent.category))
        .bind_text(6, record.source)
        .bind_text(7, torrent.paths)
        .bind_text(8, now)
        .bind_int64(9, record.seeders)
        .bind_int64(10, record.leechers);
    QB_TRY(upsert.run());
  }
  std::int64_t id;
  {
    Statement select_id = QB_TRY(connection.prepare_cached("SELECT id FROM torrents WHERE info_hash = ?1"));
    select_id.bind_blob(1, record.info_hash.as_bytes());
    if (!QB_TRY(select_id.step())) return Error("query returned no rows");
    id = QB_TRY(select_id.get_int64(0));
  }
  if (!torrent.files.empty()) {
    Statement remove = QB_TRY(connection.prepare_cached("DELETE FROM torrent_files WHERE torrent_id = ?1"));
    remove.bind_int64(1, id);
    QB_TRY(remove.run());
    Statement insert =
        QB_TRY(connection.prepare_cached("INSERT INTO torrent_files (torrent_id, path, size) VALUES (?1, ?2, ?3)"));
    for (const auto& file : torrent.files) {
      insert.bind_int64(1, id).bind_text(2, file.path).bind_int64(3, to_sql_size(file.size));
      QB_TRY(insert.run());
      insert.reset();
    }
  }
  // Read back before the commit, on this connection: a failed read then leaves nothing written, so that an
  // error is never reported for a torrent that was stored.
  auto stored = QB_TRY(torrent_detail(connection, record.info_hash));
  if (!stored) return Error("inserted torrent disappeared");
  // SQLite runs its automatic checkpoint inside COMMIT, after giving up the write lock; run under the turn,
  // its disk flushes would hold up the next writer. So it is only noted here, and run once the turn is
  // passed on, as SQLite would have run it.
  int wal_frames = 0;
  sqlite3_wal_hook(connection.handle(), &note_wal_frames, &wal_frames);
  Status committed = transaction.commit();
  sqlite3_wal_autocheckpoint(connection.handle(), auto_checkpoint_frames);
  QB_TRY(std::move(committed));
  if (turn) turn.unlock();
  if (wal_frames >= auto_checkpoint_frames) {
    // Passive and its outcome ignored, as with the automatic one: readers may keep it from finishing.
    (void)sqlite3_wal_checkpoint_v2(connection.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return IngestOutcome{std::move(*stored), created};
}

}  // namespace

Result<IngestOutcome> upsert_torrent(const Database& database, IngestRecord record) {
  if (record.files.size() > max_torrent_files) {
    return Error(fmt::format("torrent has more than {} files", max_torrent_files));
  }
  PreparedTorrent torrent = prepare_torrent(record);
  std::string now = format_timestamp(now_utc(), UtcSuffix::zero_offset);

  PooledConnection lease = QB_TRY(database.lease());
  return write_torrent(database, *lease, record, torrent, now);
}

Result<IngestOutcome> ingest_magnet(const Database& database, IngestRequest request) {
  if (request.magnet.size() > max_magnet_bytes) {
    return Error(fmt::format("magnet URI exceeds {} bytes", max_magnet_bytes));
  }
  MagnetLink link = QB_TRY(parse_magnet(request.magnet).context("invalid magnet URI"));
  if (link.info_hashes.empty()) return Error("magnet URI has no v1 info hash");
  const InfoHash& hash = link.info_hashes.front();

  IngestRecord record;
  if (request.name) {
    record.name = std::move(*request.name);
  } else if (link.display_name) {
    record.name = std::move(*link.display_name);
  } else {
    record.name = hash.to_hex();
  }
  record.files = std::move(request.files);
  record.source = "manual";
  record.info_hash = hash;
  return upsert_torrent(database, std::move(record));
}

}  // namespace qb
