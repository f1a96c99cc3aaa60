/*
 * Loads torrent summaries from JSON lines through one shared upsert, in either of two ways. The
 * batched way collects records and commits them in groups, while the full-text triggers index each
 * new row. The rebuilding way holds one connection and one transaction from before the first line
 * to the end, and indexes everything once after the last record.
 */
#include "db/summary_import.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/info_hash.hpp"
#include "db/detail/saturating.hpp"
#include "db/schema.hpp"
#include "db/truncate_utf8.hpp"

namespace qb {

namespace {

constexpr std::string_view line_label = "import";

// Larger values are stored as the signed maximum. A plain cast would turn them negative, and the
// table's check on total_size would reject the row.
std::int64_t clamp_to_int64(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

Result<std::uint64_t> upsert_summary_row(Statement& statement, const SummaryImport& record) {
  InfoHash hash = QB_TRY(parse_info_hash(record.info_hash));
  std::string name = truncate_utf8(record.name, max_name_bytes);
  // The table refuses empty names, so the hash in hex stands in.
  if (name.empty()) name = hash.to_hex();
  std::string first_seen = format_timestamp(record.first_seen_at, UtcSuffix::zero_offset);
  // The statement is shared by all records and must be reset before it can be bound again.
  statement.reset();
  statement.bind_blob(1, hash.as_bytes())
      .bind_text(2, name)
      .bind_int64(3, clamp_to_int64(record.total_size))
      .bind_text(4, category_name(record.category))
      .bind_text(5, first_seen)
      .bind_int64(6, record.seeders)
      .bind_int64(7, record.leechers);
  QB_TRY(statement.run());
  // Must be read before another statement changes rows on this connection. It is 0 when the
  // upsert's WHERE clause leaves the stored torrent alone.
  return static_cast<std::uint64_t>(statement.connection().changes());
}

Result<std::uint64_t> write_summary_batch(const Database& database, std::span<const SummaryImport> records) {
  PooledConnection lease = QB_TRY(database.lease());
  Transaction transaction = QB_TRY(Transaction::begin(*lease));
  std::uint64_t changed = 0;
  {
    Statement upsert = QB_TRY(lease->prepare_cached(import_upsert_sql));
    for (const SummaryImport& record : records)
      changed = detail::saturating_add(changed, QB_TRY(upsert_summary_row(upsert, record)));
  }
  QB_TRY(transaction.commit());
  return changed;
}

Result<std::uint64_t> import_summaries(const Database& database, ImportInput& input) {
  std::vector<SummaryImport> batch;
  batch.reserve(summary_batch_size);
  std::uint64_t imported = 0;
  // Blank lines advance n too, so the number in an error is the line's position in the input.
  for (std::uint64_t n = 1;; ++n) {
    std::optional<std::string> line = QB_TRY(read_import_line(input, n, line_label));
    if (!line) break;
    if (line->empty()) continue;
    auto record = parse_summary_import(*line);
    if (!record) return std::move(record).error().context(fmt::format("invalid JSON on import line {}", n));
    batch.push_back(std::move(*record));
    // With 25000 valid records this writes two batches of 10000, and the remaining 5000 go in
    // after the loop. If record 20500 were malformed, the first 20000 would stay and the 499
    // collected since would be lost.
    if (batch.size() == summary_batch_size) {
      imported = detail::saturating_add(imported, QB_TRY(write_summary_batch(database, batch)));
      batch.clear();
    }
  }
  // No connection is leased for an input without records.
  if (!batch.empty()) imported = detail::saturating_add(imported, QB_TRY(write_summary_batch(database, batch)));
  return imported;
}

Result<std::uint64_t> import_summaries_rebuilding_fts(const Database& database, ImportInput& input) {
  PooledConnection lease = QB_TRY(database.lease());
  // Rolling back also brings the dropped triggers back.
  Transaction transaction = QB_TRY(Transaction::begin(*lease));
  QB_TRY(drop_fts_triggers(*lease));
  std::uint64_t imported = 0;
  {
    Statement upsert = QB_TRY(lease->prepare_cached(import_upsert_sql));
    for (std::uint64_t n = 1;; ++n) {
      std::optional<std::string> line = QB_TRY(read_import_line(input, n, line_label));
      if (!line) break;
      std::optional<SummaryImport> record = QB_TRY(read_summary_line(*line, n));
      if (!record) continue;
      imported = detail::saturating_add(imported, QB_TRY(upsert_summary_row(upsert, *record)));
    }
  }
  // The rebuild has to follow the last upsert, since no trigger has indexed the new rows.
  // Restoring the triggers before the commit means other connections never see them missing.
  QB_TRY(rebuild_fts_index(*lease));
  QB_TRY(create_fts_triggers(*lease));
  QB_TRY(transaction.commit());
  return imported;
}

}  // namespace qb
