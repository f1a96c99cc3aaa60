/*
 * Turns rows of the torrent queries into structs, and a summary into its JSON form. Columns are
 * read by position, so a select list must keep the order its reader expects. Texts that are shown
 * pass through to_valid_utf8 and negative sizes become 0, while a column that cannot be read as
 * its type fails the row through QB_TRY.
 */
#include "db/torrent_summary.hpp"

#include <limits>

#include "common/info_hash.hpp"
#include "common/utf8.hpp"

namespace qb {

namespace {

// A plain cast would turn -1 into 18446744073709551615.
std::uint64_t non_negative(std::int64_t value) { return value < 1 ? 0 : static_cast<std::uint64_t>(value); }

// A peer count written by this program is at most 4294967295; anything unusable reads as 0.
std::uint32_t peer_count(const Statement& row, int index) {
  // NULL, text or a real number counts as no peers here and does not fail the row.
  if (row.column_type(index) != ColumnType::integer) return 0;
  std::int64_t value = row.column_int64(index);
  if (value < 1) return 0;
  // 5000000000 becomes 4294967295; a bare cast would keep only the low 32 bits and give 705032704.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// The clock is read on each call that falls back, so two unparsable times in one row can differ
// slightly.
Timestamp timestamp_or_now(std::string_view text) {
  if (auto parsed = parse_timestamp(text)) return *parsed;
  return now_utc();
}

Result<TorrentSummary> summary_from_row(const Statement& row) {
  TorrentSummary summary;
  summary.info_hash = hex_lower(QB_TRY(row.get_blob(0)));
  summary.name = to_valid_utf8(QB_TRY(row.get_text(1)));
  summary.total_size = non_negative(QB_TRY(row.get_int64(2)));
  summary.file_count = non_negative(QB_TRY(row.get_int64(3)));
  summary.category = parse_category(QB_TRY(row.get_text(4)));
  summary.source = to_valid_utf8(QB_TRY(row.get_text(5)));
  summary.first_seen_at = timestamp_or_now(QB_TRY(row.get_text(6)));
  summary.updated_at = timestamp_or_now(QB_TRY(row.get_text(7)));
  // Both counts are optional: a query that selects only the first eight columns leaves them at 0.
  if (row.column_count() > 8) summary.seeders = peer_count(row, 8);
  if (row.column_count() > 9) summary.leechers = peer_count(row, 9);
  return summary;
}

Result<std::vector<TorrentSummary>> collect_summaries(Statement& statement) {
  std::vector<TorrentSummary> out;
  while (QB_TRY(statement.step())) out.push_back(QB_TRY(summary_from_row(statement)));
  return out;
}

Result<FileRecord> file_from_row(const Statement& row) {
  FileRecord file;
  file.path = to_valid_utf8(QB_TRY(row.get_text(0)));
  file.size = non_negative(QB_TRY(row.get_int64(1)));
  return file;
}

Result<BackfillRow> backfill_row(const Statement& row) {
  BackfillRow out;
  out.id = QB_TRY(row.get_int64(0));
  out.name = to_valid_utf8(QB_TRY(row.get_text(1)));
  out.paths = to_valid_utf8(QB_TRY(row.get_text(2)));
  return out;
}

Json torrent_summary_json(const TorrentSummary& summary) {
  Json out = Json::object();
  out["info_hash"] = summary.info_hash;
  out["name"] = summary.name;
  out["total_size"] = summary.total_size;
  out["file_count"] = summary.file_count;
  out["category"] = std::string(category_name(summary.category));
  out["source"] = summary.source;
  out["first_seen_at"] = format_timestamp(summary.first_seen_at, UtcSuffix::z);
  out["updated_at"] = format_timestamp(summary.updated_at, UtcSuffix::z);
  // A missing list leaves the key out, while a list without entries still gives an empty "files"
  // array.
  if (summary.files) {
    Json files = Json::array();
    for (const auto& file : *summary.files) {
      Json entry = Json::object();
      entry["path"] = file.path;
      entry["size"] = file.size;
      files.push_back(std::move(entry));
    }
    out["files"] = std::move(files);
  }
  out["seeders"] = summary.seeders;
  out["leechers"] = summary.leechers;
  return out;
}

}  // namespace qb
