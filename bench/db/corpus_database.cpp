/*
 * Bulk-loads a generated corpus into the `torrents` table. Worker threads generate one chunk at a
 * time, and the calling thread then binds and inserts its rows in corpus order, so the connection
 * is used from one thread. The full-text triggers are saved and dropped first, the rows go in
 * through large transactions, and after the last commit the index is rebuilt and the triggers are
 * created again from their saved SQL.
 */
#include "corpus_database.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/timestamp.hpp"
#include "corpus/corpus.hpp"
#include "db/truncate_utf8.hpp"

namespace qb {

namespace {

constexpr std::uint64_t chunk_size = 8192;
constexpr std::uint64_t rows_per_transaction = 65536;
constexpr std::size_t max_paths_bytes = 131072;

// The paths text as the upsert stores it: cleaned paths joined by single spaces, stopping at the first path
// that would not fit.
std::string paths_text(const CorpusTorrent& torrent) {
  std::string text;
  for (const auto& file : torrent.files) {
    std::string path = truncate_utf8(file.path, max_path_bytes);
    if (path.empty()) continue;
    std::size_t grown = text.size() + (text.empty() ? 0 : 1) + path.size();
    if (grown > max_paths_bytes) break;
    if (!text.empty()) text += ' ';
    text += path;
  }
  return text;
}

std::int64_t clamp_i64(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// Worker w fills every `threads`-th slot: with `from` 0 and 4 threads, worker 1 makes torrents 1,
// 5, 9 and so on. The vector has its full size from the start and no slot has two writers, so no
// lock is needed.
std::vector<CorpusTorrent> generate(std::uint64_t seed, std::uint64_t from, std::uint64_t to, unsigned threads) {
  std::vector<CorpusTorrent> torrents(to - from);
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < threads; ++w) {
    // `w` is captured by value because the loop changes it while earlier workers are already
    // running.
    workers.emplace_back([&, w] {
      for (std::uint64_t i = from + w; i < to; i += threads) torrents[i - from] = generate_torrent(seed, i);
    });
  }
  for (auto& worker : workers) worker.join();
  return torrents;
}

}  // namespace

Status load_corpus(Connection& connection, std::uint64_t seed, std::uint64_t count, unsigned threads) {
  // With zero threads no worker would start, and the chunk would be full of default torrents.
  threads = std::max(1u, threads);
  std::vector<std::pair<std::string, std::string>> triggers;
  {
    // Names and SQL are copied out and the statement is closed with this scope, before the schema
    // changes.
    auto read =
        QB_TRY(connection.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'torrents'"
                                  " AND name LIKE 'torrents_fts_%'"));
    while (QB_TRY(read.step())) triggers.emplace_back(read.column_text(0), read.column_text(1));
  }
  for (const auto& [name, sql] : triggers) QB_TRY(connection.execute("DROP TRIGGER " + name));

  // `?8` appears twice, so one bound timestamp fills both `first_seen_at` and `updated_at`.
  auto insert = QB_TRY(connection.prepare(
      "INSERT INTO torrents (info_hash, name, total_size, file_count, category, source, paths, first_seen_at,"
      " updated_at, seeders, leechers) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9, ?10)"));
  std::uint64_t in_transaction = 0;
  QB_TRY(connection.execute("BEGIN IMMEDIATE"));
  for (std::uint64_t from = 0; from < count; from += chunk_size) {
    const std::uint64_t to = std::min(count, from + chunk_size);
    for (const CorpusTorrent& torrent : generate(seed, from, to, threads)) {
      std::string name = truncate_utf8(torrent.name, max_name_bytes);
      if (name.empty()) name = info_hash_hex(torrent.info_hash);
      const std::string_view hash(reinterpret_cast<const char*>(torrent.info_hash.data()), torrent.info_hash.size());
      insert.bind_blob(1, hash).bind_text(2, name).bind_int64(3, clamp_i64(torrent.total_size));
      insert.bind_int64(4, static_cast<std::int64_t>(torrent.files.size())).bind_text(5, torrent.category);
      insert.bind_text(6, torrent.files.empty() ? "import" : "dht").bind_text(7, paths_text(torrent));
      insert.bind_text(8, format_timestamp(torrent.first_seen, UtcSuffix::zero_offset));
      insert.bind_int64(9, torrent.seeders).bind_int64(10, torrent.leechers);
      QB_TRY(insert.run());
      insert.reset();
      // The count runs on across chunks: 65536 rows are 8 full chunks. BEGIN follows at once, so
      // the final COMMIT has a transaction to end even when the corpus ends exactly here.
      if (++in_transaction == rows_per_transaction) {
        QB_TRY(connection.execute("COMMIT; BEGIN IMMEDIATE"));
        in_transaction = 0;
      }
    }
  }
  QB_TRY(connection.execute("COMMIT"));
  QB_TRY(connection.execute("INSERT INTO torrent_fts(torrent_fts) VALUES('rebuild')"));
  for (const auto& [name, sql] : triggers) QB_TRY(connection.execute(sql));
  return {};
}

}  // namespace qb
