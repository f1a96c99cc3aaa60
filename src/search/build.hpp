#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/timestamp.hpp"
#include "search/index.hpp"

namespace qb {

class Connection;
class Statement;

// The column list of a full build and of the sync's document statement, read by position.
inline constexpr std::string_view document_columns =
    "id, info_hash, name, total_size, file_count, category, source,\n"
    "       first_seen_at, updated_at, seeders, leechers";

// Builds the whole store from `torrents`, the full-text vocabulary of `torrent_fts` and the tracking state,
// inside the read transaction the caller holds on `connection`. A stop request ends it between batches of
// rows and between its steps, with `build_stopped_message`.
Result<SearchIndex> build_snapshot(Connection& connection, std::stop_token stop = {});

inline constexpr std::string_view build_stopped_message = "Native search build stopped";

}  // namespace qb
