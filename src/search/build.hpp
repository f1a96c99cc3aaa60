#pragma once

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
// inside the read transaction the caller holds on `connection`.
Result<SearchIndex> build_snapshot(Connection& connection);

// A `torrents` row of `document_columns` as a document; a source text not yet in `sources` is appended.
Result<Document> document_from_row(const Statement& row, std::vector<std::string>& sources);

// The text of column `index` as an RFC 3339 date-time (T, t or a blank between date and time; Z, z or a
// numeric offset whose sign may be the Unicode minus sign), converted to UTC.
Result<Timestamp> timestamp_column(const Statement& row, int index);

// The category id of a stored category text: 0..10 for an exact category name, else 11.
std::uint8_t category_id_of(std::string_view text);

}  // namespace qb
