#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/info_hash.hpp"
#include "common/result.hpp"
#include "db/database.hpp"
#include "db/torrent_summary.hpp"

namespace qb {

// One torrent with its files sorted by path (byte order); absent when no row has that hash. The row and
// its files are read in one read transaction, so `file_count` and `files` always agree.
Result<std::optional<TorrentSummary>> torrent_detail(const Database& database, std::string_view info_hash);

// The same on a connection already inside a transaction, which sees the transaction's own writes.
Result<std::optional<TorrentSummary>> torrent_detail(Connection& connection, const InfoHash& info_hash);

// Whether a torrent with files is stored, so the metadata fetcher can skip the hash.
Result<bool> has_metadata(const Database& database, const InfoHash& info_hash);

struct DatabaseStats {
  std::uint64_t torrents = 0;
  std::uint64_t files = 0;
  std::uint64_t database_bytes = 0;  // the main database file only; 0 when its status cannot be read
};

Result<DatabaseStats> database_stats(const Database& database);

}  // namespace qb
