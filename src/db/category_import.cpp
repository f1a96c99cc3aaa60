/*
 * Applies categories from import records to stored torrents inside one transaction. The full-text
 * triggers are dropped first, the rows are updated one record at a time, then the index is rebuilt
 * and the triggers are recreated before the commit. An error at any step returns early, before the
 * commit.
 */
#include "db/category_import.hpp"

#include "common/info_hash.hpp"
#include "common/timestamp.hpp"
#include "db/detail/saturating.hpp"
#include "db/import_input.hpp"
#include "db/import_records.hpp"
#include "db/schema.hpp"

namespace qb {

namespace {

// A row that already has a category, or has files, is left alone, so running the same import again
// changes nothing more. A record that says 'unknown' matches no row.
constexpr std::string_view category_update_sql = R"sql(UPDATE torrents SET category = ?2, updated_at = ?3
    WHERE info_hash = ?1
    AND (source = 'import' OR source LIKE '%-import')
    AND file_count = 0
    AND category = 'unknown'
    AND ?2 <> 'unknown')sql";

// Whole seconds with the letter Z: "2024-05-01T12:00:00Z".
std::string run_time_stamp() { return format_timestamp(Timestamp{now_utc().seconds(), 0}, UtcSuffix::z); }

}  // namespace

Result<std::uint64_t> import_categories(const Database& database, ImportInput& input) {
  PooledConnection lease = QB_TRY(database.lease());
  // Rolling back also brings the dropped triggers back.
  Transaction transaction = QB_TRY(Transaction::begin(*lease));
  QB_TRY(drop_fts_triggers(*lease));
  const std::string stamp = run_time_stamp();
  std::uint64_t updated = 0;
  {
    // The inner scope hands the statement back to the connection before the index work and the
    // commit.
    Statement update = QB_TRY(lease->prepare_cached(category_update_sql));
    QB_TRY(
        for_each_import_record(input, "category", parse_category_import, [&](const CategoryImport& record) -> Status {
          InfoHash hash = QB_TRY(parse_info_hash(record.info_hash));
          // SQLite refuses new bindings on a statement that has been stepped and not reset.
          update.reset();
          update.bind_blob(1, hash.as_bytes()).bind_text(2, category_name(record.category)).bind_text(3, stamp);
          QB_TRY(update.run());
          updated = detail::saturating_add(updated, static_cast<std::uint64_t>(lease->changes()));
          return {};
        }));
  }
  QB_TRY(rebuild_fts_index(*lease));
  QB_TRY(create_fts_triggers(*lease));
  QB_TRY(transaction.commit());
  return updated;
}

}  // namespace qb
