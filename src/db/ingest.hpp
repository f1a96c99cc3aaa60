#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/file_record.hpp"
#include "common/info_hash.hpp"
#include "common/result.hpp"
#include "db/database.hpp"
#include "db/torrent_summary.hpp"

namespace qb {

inline constexpr std::size_t max_torrent_files = 10000;
inline constexpr std::size_t max_paths_text_bytes = 131072;
inline constexpr std::size_t max_magnet_bytes = 4096;

// What the fetcher and the ingest paths hand to the upsert.
struct IngestRecord {
  std::string name;
  std::vector<FileRecord> files;  // may be empty when only the info hash is known
  std::string source;             // "dht" or "manual"
  InfoHash info_hash;
  std::uint32_t seeders = 0;  // 0: not observed
  std::uint32_t leechers = 0;
};

struct IngestOutcome {
  TorrentSummary torrent;  // as read back, with its files
  bool created = false;    // no row with this info hash existed before
};

// Cleans, bounds and classifies the record, merges it into the row of its info hash in one write
// transaction (replacing the files when the record has any) and reads the stored torrent back inside it,
// so that an error means nothing was written.
// A record without files never overwrites a row with files, except its peer counts and updated_at;
// an adult classification is never taken back; a peer count of 0 never erases an observed one.
Result<IngestOutcome> upsert_torrent(const Database& database, IngestRecord record);

// A request to ingest a magnet link.
struct IngestRequest {
  std::string magnet;
  std::optional<std::string> name;
  std::vector<FileRecord> files;
};

// Ingests the first v1 info hash of the link with source "manual". The name is the request's name when
// present (even empty), else the link's display name, else the hexadecimal info hash.
Result<IngestOutcome> ingest_magnet(const Database& database, IngestRequest request);

}  // namespace qb
