/*
 * Provides a database file filled with a fixed number of corpus torrents, reusing an existing one
 * when its row count and its first and last torrents match. Otherwise it builds a new file beside
 * the target: worker threads generate chunks of rows, a bounded queue puts them back in order, and
 * the calling thread inserts them. Indexes and triggers are dropped for the load and created again
 * afterwards. The new file takes the final name once the build has succeeded.
 */
#include "prefill.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_records.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"

namespace qb::bench {

namespace {

constexpr std::uint64_t chunk_rows = 2048;
constexpr std::uint64_t rows_per_transaction = 50000;
// Limits the memory held when the writer is slower than the workers: at most 16 chunks, or 32768
// rows, are claimed and not yet taken.
constexpr std::size_t chunks_ahead = 16;

// Corpus chunks generated on worker threads and handed to the one writer in index order.
class ChunkQueue {
 public:
  ChunkQueue(std::uint64_t rows, std::uint64_t seed, unsigned threads) : rows_(rows), seed_(seed) {
    // Rounded up, so a short last chunk counts: 5000 rows make 3 chunks, the last one with 904
    // rows.
    chunks_ = (rows + chunk_rows - 1) / chunk_rows;
    // At least one thread is required, since `next` waits for chunks that only the workers add.
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  // Also runs when the load returns early with an error. The flag is set under the mutex, so no
  // worker can miss it between its check and its wait; a worker in the middle of a chunk finishes
  // that chunk first.
  ~ChunkQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  // The chunks in order; empty after the last one.
  std::vector<StoredTorrent> next() {
    std::unique_lock lock(mutex_);
    // No chunk is without rows, so an empty vector can only mean the end.
    if (taken_ == chunks_) return {};
    // Workers may finish out of order; this waits for the one chunk that is next, whatever else is
    // ready.
    changed_.wait(lock, [&] { return ready_.count(taken_) > 0; });
    auto node = ready_.extract(taken_++);
    // Taking a chunk moves the window on, which may let a waiting worker claim another. Writer and
    // workers share one condition variable, so all of them are woken.
    changed_.notify_all();
    return std::move(node.mapped());
  }

 private:
  void work() {
    while (true) {
      std::uint64_t chunk;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || next_chunk_ >= chunks_ || next_chunk_ < taken_ + chunks_ahead; });
        if (stopping_ || next_chunk_ >= chunks_) return;
        // Claimed under the lock, so no two workers get the same chunk; the slow generation then
        // runs without it.
        chunk = next_chunk_++;
      }
      std::vector<StoredTorrent> rows;
      std::uint64_t end = std::min(rows_, (chunk + 1) * chunk_rows);
      for (std::uint64_t i = chunk * chunk_rows; i < end; ++i) {
        rows.push_back(stored_corpus_torrent(generate_torrent(seed_, i)));
      }
      {
        std::lock_guard lock(mutex_);
        ready_.emplace(chunk, std::move(rows));
      }
      changed_.notify_all();
    }
  }

  const std::uint64_t rows_;
  const std::uint64_t seed_;
  std::uint64_t chunks_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::vector<StoredTorrent>> ready_;
  std::uint64_t next_chunk_ = 0;
  std::uint64_t taken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

Result<std::int64_t> query_int(Connection& connection, std::string_view sql, std::string_view blob = {}) {
  Statement stmt = QB_TRY(connection.prepare(sql));
  if (!blob.empty()) stmt.bind_blob(1, blob);
  if (!QB_TRY(stmt.step())) return Error("query returned no rows");
  return QB_TRY(stmt.get_int64(0));
}

// A finished database holds exactly the wanted rows, the first and the last of them included.
bool is_finished(const PrefillOptions& options) {
  std::error_code ec;
  // Tested before opening, because the open mode below would create a missing file. Here and in
  // the checks that follow, a failure means "not finished" and leads to a new build, not to an
  // error.
  if (!std::filesystem::is_regular_file(options.path, ec)) return false;
  // Read-write: closing the last connection then removes the -wal and -shm files that opening creates.
  auto connection = Connection::open(options.path, OpenMode::read_write_create);
  if (!connection) return false;
  auto count = query_int(**connection, "SELECT count(*) FROM torrents");
  if (!count || static_cast<std::uint64_t>(*count) != options.rows) return false;
  // The two hashes tell a different seed apart when the row count is the same. `rows` must not be
  // 0, or `rows - 1` would wrap; `ensure_prefilled` rejects that first.
  for (std::uint64_t index : {std::uint64_t{0}, options.rows - 1}) {
    CorpusTorrent torrent = generate_torrent(options.seed, index);
    std::string_view hash(reinterpret_cast<const char*>(torrent.info_hash.data()), torrent.info_hash.size());
    auto found = query_int(**connection, "SELECT count(*) FROM torrents WHERE info_hash = ?1", hash);
    if (!found || *found != 1) return false;
  }
  return true;
}

void remove_database_files(const std::filesystem::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path.string() + suffix, ec);
}

// Secondary indexes and triggers of the torrent tables: the load goes faster without them, and
// `migrate_schema` creates them again from their definitions.
Status drop_secondary_objects(Connection& connection) {
  std::vector<std::pair<std::string, std::string>> objects;
  {
    // `sql IS NOT NULL` leaves out the indexes SQLite makes for UNIQUE and PRIMARY KEY
    // constraints, which cannot be dropped.
    Statement stmt = QB_TRY(
        connection.prepare("SELECT type, name FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL"
                           " AND tbl_name IN ('torrents', 'torrent_files')"));
    while (QB_TRY(stmt.step())) {
      objects.emplace_back(std::string(QB_TRY(stmt.get_text(0))), std::string(QB_TRY(stmt.get_text(1))));
    }
  }
  for (const auto& [type, name] : objects) {
    QB_TRY(connection.execute(fmt::format("DROP {} \"{}\"", type == "index" ? "INDEX" : "TRIGGER", name)));
  }
  return {};
}

Result<std::uint64_t> build(const PrefillOptions& options, const std::filesystem::path& partial) {
  auto connection = QB_TRY(Connection::open(partial, OpenMode::read_write_create));
  // Without a journal and syncing, an interrupted load cannot be rolled back, which is acceptable
  // only because the file is still the partial one. The negative cache size is in KiB, so it comes
  // to 1 GiB.
  QB_TRY(
      connection->execute("PRAGMA journal_mode = OFF;"
                          "PRAGMA synchronous = OFF;"
                          "PRAGMA locking_mode = EXCLUSIVE;"
                          "PRAGMA temp_store = MEMORY;"
                          "PRAGMA cache_size = -1048576;"));
  QB_TRY(migrate_schema(*connection));
  QB_TRY(drop_secondary_objects(*connection));

  std::uint64_t files = 0;
  std::uint64_t written = 0;
  auto started = std::chrono::steady_clock::now();
  {
    // The scope closes the prepared statements and joins the workers before the index and schema
    // work begins.
    TorrentWriter writer = QB_TRY(TorrentWriter::prepare(*connection));
    ChunkQueue queue(options.rows, options.seed, options.threads);
    QB_TRY(connection->execute("BEGIN"));
    while (true) {
      std::vector<StoredTorrent> chunk = queue.next();
      if (chunk.empty()) break;
      for (const auto& torrent : chunk) {
        QB_TRY(writer.insert(torrent));
        files += torrent.files.size();
        if (++written % rows_per_transaction == 0) {
          QB_TRY(connection->execute("COMMIT; BEGIN"));
          double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
          std::fprintf(stderr, "\rprefill: %llu of %llu torrents, %.0f s", static_cast<unsigned long long>(written),
                       static_cast<unsigned long long>(options.rows), seconds);
        }
      }
    }
    QB_TRY(connection->execute("COMMIT"));
  }
  std::fprintf(stderr, "\nprefill: full-text index, indexes and triggers\n");
  // The rows went in without triggers, so the index is built here in one pass from the stored
  // rows.
  QB_TRY(connection->execute("INSERT INTO torrent_fts(torrent_fts) VALUES('rebuild')"));
  QB_TRY(migrate_schema(*connection));
  QB_TRY(connection->execute("PRAGMA locking_mode = NORMAL; PRAGMA journal_mode = WAL;"));
  // The exclusive lock is given up at the next read.
  QB_TRY(query_int(*connection, "SELECT count(*) FROM sqlite_master"));
  return files;
}

}  // namespace

Result<PrefillReport> ensure_prefilled(const PrefillOptions& options) {
  if (options.rows == 0) return Error("the pre-filled database needs at least one torrent");
  PrefillReport report;
  auto started = std::chrono::steady_clock::now();
  if (is_finished(options)) {
    report.reused = true;
  } else {
    // Building under another name keeps an unfinished file from ever standing at `options.path`.
    // Remains of an interrupted build are removed first.
    std::filesystem::path partial = options.path.string() + ".partial";
    remove_database_files(partial);
    if (options.path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(options.path.parent_path(), ec);
      if (ec) return Error::os(ec.value()).context("failed to create " + options.path.parent_path().string());
    }
    auto files = build(options, partial);
    if (!files) {
      remove_database_files(partial);
      return std::move(files).error().context("failed to build " + partial.string());
    }
    // The old database is given up only after the build succeeded. Its side files must go too,
    // since SQLite finds them by name and would pair them with the new file.
    remove_database_files(options.path);
    std::error_code ec;
    std::filesystem::rename(partial, options.path, ec);
    if (ec) return Error::os(ec.value()).context("failed to rename " + partial.string());
    report.files = *files;
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::error_code ec;
  report.bytes = std::filesystem::file_size(options.path, ec);
  return report;
}

}  // namespace qb::bench
