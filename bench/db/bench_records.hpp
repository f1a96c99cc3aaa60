#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_record.hpp"
#include "common/result.hpp"
#include "corpus/corpus.hpp"
#include "db/connection.hpp"
#include "db/ingest.hpp"

namespace qb::bench {

// The most files a benchmark record keeps: metadata of the corpus' long tail is cut here, so that one rare
// giant torrent does not dominate a run of a few thousand upserts.
inline constexpr std::size_t max_record_files = 1000;

// A corpus torrent as the metadata fetcher hands it over: source "dht", files cut to `max_record_files`.
IngestRecord dht_record(const CorpusTorrent& torrent);

// The values of one `torrents` row and its files, ready for plain INSERTs.
struct StoredTorrent {
  InfoHash info_hash;
  std::string name;
  std::uint64_t total_size = 0;
  std::string category;
  std::string source;
  std::string paths;  // the file paths joined by spaces, bounded as the upsert bounds them
  std::string first_seen_at;
  std::string updated_at;
  std::uint32_t seeders = 0;
  std::uint32_t leechers = 0;
  std::vector<FileRecord> files;
};

// The row the upsert writes for `record` when its hash is new, at time `now`: cleaned and classified.
StoredTorrent stored_torrent(const IngestRecord& record, const std::string& now);

// The row of a corpus torrent in a pre-filled database: its intended category and first-seen time.
StoredTorrent stored_corpus_torrent(const CorpusTorrent& torrent);

// Plain INSERTs of one torrent row and its files, prepared once per connection.
class TorrentWriter {
 public:
  static Result<TorrentWriter> prepare(Connection& connection);

  // Writes the row and its files inside whatever transaction the caller holds.
  Status insert(const StoredTorrent& torrent);

 private:
  TorrentWriter(Connection& connection, Statement torrent, Statement file)
      : connection_(&connection), torrent_(std::move(torrent)), file_(std::move(file)) {}

  Connection* connection_;
  Statement torrent_;
  Statement file_;
};

}  // namespace qb::bench
