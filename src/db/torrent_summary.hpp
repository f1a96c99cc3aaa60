#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_record.hpp"
#include "common/json_text.hpp"
#include "common/result.hpp"
#include "common/timestamp.hpp"
#include "db/category.hpp"
#include "db/connection.hpp"

namespace qb {

// One stored torrent as read back. The field order is the order of its JSON members.
struct TorrentSummary {
  std::string info_hash;  // 40 lower-case hexadecimal digits
  std::string name;
  std::uint64_t total_size = 0;
  std::uint64_t file_count = 0;
  Category category = Category::unknown;
  std::string source;
  Timestamp first_seen_at{};
  Timestamp updated_at{};
  std::optional<std::vector<FileRecord>> files;  // only in a torrent detail
  std::uint32_t seeders = 0;
  std::uint32_t leechers = 0;

  friend bool operator==(const TorrentSummary&, const TorrentSummary&) = default;
};

// The ten columns every query of torrents selects first, in this order.
inline constexpr std::string_view summary_columns =
    "info_hash, name, total_size, file_count, category, source, first_seen_at, updated_at, seeders, leechers";

// A summary row (see summary_columns); further columns are ignored. Texts are made valid UTF-8.
Result<TorrentSummary> summary_from_row(const Statement& row);

// Steps `statement` to its end; the first failing row fails the whole list.
Result<std::vector<TorrentSummary>> collect_summaries(Statement& statement);

// A file row: path (text), size (integer).
Result<FileRecord> file_from_row(const Statement& row);

struct BackfillRow {
  std::int64_t id = 0;
  std::string name;
  std::string paths;
};

// A backfill row: id (integer), name (text), paths (text).
Result<BackfillRow> backfill_row(const Statement& row);

// RFC 3339 text (any offset) as UTC, or the current time when it does not parse.
Timestamp timestamp_or_now(std::string_view text);

// The torrent document, written in one place for every output: appends one compact JSON object for `summary`,
// keys in their fixed order; "files" only when the summary carries a file list.
void write_torrent_json(const TorrentSummary& summary, std::string& out);

// "[" the objects joined by "," "]".
std::string write_torrents_json(const std::vector<TorrentSummary>& summaries);

// The same document as a JSON value, for outputs that embed it in a larger one.
Json torrent_summary_json(const TorrentSummary& summary);

}  // namespace qb
