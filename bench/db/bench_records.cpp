/*
 * Turns generated corpus torrents into the forms the database benchmarks need: ingest records, and
 * finished rows for plain INSERTs. A row comes either from an ingest record, truncated and
 * classified here, or straight from a corpus torrent that already has its category and time. Both
 * ways compute the total size and the paths text from the files that were kept, so a cut file list
 * still gives a consistent row. The writer stores the torrent first and then links its files to
 * the new row id.
 */
#include "bench_records.hpp"

#include <algorithm>
#include <limits>

#include "db/category.hpp"
#include "db/classifier.hpp"
#include "db/truncate_utf8.hpp"

namespace qb::bench {

namespace {

// SQLite integers are signed 64-bit, so a larger size is stored as the biggest int64 and does not
// turn negative.
std::int64_t to_sql_size(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, max));
}

std::uint64_t saturating_sum(const std::vector<FileRecord>& files) {
  std::uint64_t total = 0;
  for (const auto& file : files) {
    std::uint64_t sum = total + file.size;
    // Unsigned addition wraps, so a sum below the old total means overflow. The total then stays
    // pinned: at the maximum, adding 5 wraps to 4, which is smaller, and gives the maximum again.
    total = sum < total ? std::numeric_limits<std::uint64_t>::max() : sum;
  }
  return total;
}

std::string paths_text(const std::vector<FileRecord>& files) {
  std::string paths;
  for (const auto& file : files) {
    // The separator counts from the second path on: 10 bytes held and a 5-byte path make 16. The
    // first path that would pass the limit ends the text, even if a later one would fit.
    std::size_t length = paths.size() + (paths.empty() ? 0 : 1) + file.path.size();
    if (length > max_paths_text_bytes) break;
    if (!paths.empty()) paths += ' ';
    paths += file.path;
  }
  return paths;
}

}  // namespace

IngestRecord dht_record(const CorpusTorrent& torrent) {
  IngestRecord record;
  record.name = torrent.name;
  std::size_t count = std::min(torrent.files.size(), max_record_files);
  record.files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) record.files.push_back({torrent.files[i].path, torrent.files[i].size});
  record.source = "dht";
  record.info_hash.bytes = torrent.info_hash;
  record.seeders = torrent.seeders;
  record.leechers = torrent.leechers;
  return record;
}

StoredTorrent stored_torrent(const IngestRecord& record, const std::string& now) {
  StoredTorrent out;
  out.info_hash = record.info_hash;
  out.name = truncate_utf8(record.name, max_name_bytes);
  // The fallback has to come before the classification, which reads the final name.
  if (out.name.empty()) out.name = record.info_hash.to_hex();
  for (const auto& file : record.files) {
    std::string path = truncate_utf8(file.path, max_path_bytes);
    // A file whose path is empty after truncation is dropped whole, so its size is missing from
    // `total_size` too.
    if (!path.empty()) out.files.push_back({std::move(path), file.size});
  }
  out.total_size = saturating_sum(out.files);
  out.category = category_name(classify_torrent(out.name, out.files));
  out.source = record.source;
  out.paths = paths_text(out.files);
  out.first_seen_at = now;
  out.updated_at = now;
  out.seeders = record.seeders;
  out.leechers = record.leechers;
  return out;
}

StoredTorrent stored_corpus_torrent(const CorpusTorrent& torrent) {
  StoredTorrent out;
  out.info_hash.bytes = torrent.info_hash;
  out.name = torrent.name;
  std::size_t count = std::min(torrent.files.size(), max_record_files);
  out.files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.files.push_back({torrent.files[i].path, torrent.files[i].size});
  out.total_size = saturating_sum(out.files);
  out.category = torrent.category;
  out.source = "dht";
  out.paths = paths_text(out.files);
  out.first_seen_at = format_timestamp(torrent.first_seen, UtcSuffix::zero_offset);
  out.updated_at = out.first_seen_at;
  out.seeders = torrent.seeders;
  out.leechers = torrent.leechers;
  return out;
}

Result<TorrentWriter> TorrentWriter::prepare(Connection& connection) {
  Statement torrent = QB_TRY(connection.prepare(
      "INSERT INTO torrents (info_hash, name, total_size, file_count, category, source, paths, first_seen_at,"
      " updated_at, seeders, leechers) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
  Statement file = QB_TRY(connection.prepare("INSERT INTO torrent_files (torrent_id, path, size) VALUES (?1, ?2, ?3)"));
  return TorrentWriter(connection, std::move(torrent), std::move(file));
}

Status TorrentWriter::insert(const StoredTorrent& torrent) {
  // SQLite refuses to bind to a statement that is still in the middle of a run, so the reset comes
  // first, also after a failed insert.
  torrent_.reset();
  torrent_.bind_blob(1, torrent.info_hash.as_bytes())
      .bind_text(2, torrent.name)
      .bind_int64(3, to_sql_size(torrent.total_size))
      .bind_int64(4, static_cast<std::int64_t>(torrent.files.size()))
      .bind_text(5, torrent.category)
      .bind_text(6, torrent.source)
      .bind_text(7, torrent.paths)
      .bind_text(8, torrent.first_seen_at)
      .bind_text(9, torrent.updated_at)
      .bind_int64(10, torrent.seeders)
      .bind_int64(11, torrent.leechers);
  QB_TRY(torrent_.run());
  // Read before the file rows go in, because those inserts change the connection's last row id.
  std::int64_t id = connection_->last_insert_rowid();
  for (const auto& file : torrent.files) {
    file_.reset();
    file_.bind_int64(1, id).bind_text(2, file.path).bind_int64(3, to_sql_size(file.size));
    QB_TRY(file_.run());
  }
  return {};
}

}  // namespace qb::bench
