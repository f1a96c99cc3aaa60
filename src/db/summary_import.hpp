#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "db/connection.hpp"
#include "db/database.hpp"
#include "db/import_input.hpp"
#include "db/import_records.hpp"

namespace qb {

// Records written per transaction by import_summaries.
inline constexpr std::size_t summary_batch_size = 10000;

// Loads torrent summaries into rows with the source "import" and no files, committing every 10000 records;
// fills in the category of earlier imported rows that are still `unknown`. Answers the rows inserted or
// updated. A failure keeps the batches committed before it.
Result<std::uint64_t> import_summaries(const Database& database, ImportInput& input);

// The same in one transaction for the whole input, with the full-text triggers dropped and the index
// rebuilt once at the end. A failure leaves nothing of the run.
Result<std::uint64_t> import_summaries_rebuilding_fts(const Database& database, ImportInput& input);

// One batch in one transaction; answers its changed rows.
Result<std::uint64_t> write_summary_batch(const Database& database, std::span<const SummaryImport> records);

// Inserts a summary row, or gives an imported row without files and still `unknown` the record's category
// and non-zero peer counts; any other stored torrent stays as it is.
inline constexpr std::string_view import_upsert_sql = R"sql(INSERT INTO torrents
    (info_hash, name, total_size, file_count, category, source, paths,
     first_seen_at, updated_at, seeders, leechers)
    VALUES (?1, ?2, ?3, 0, ?4, 'import', '', ?5, ?5, ?6, ?7)
    ON CONFLICT(info_hash) DO UPDATE SET
        category = excluded.category,
        seeders = CASE WHEN excluded.seeders > 0 THEN excluded.seeders ELSE torrents.seeders END,
        leechers = CASE WHEN excluded.leechers > 0 THEN excluded.leechers ELSE torrents.leechers END,
        updated_at = excluded.updated_at
    WHERE (torrents.source = 'import' OR torrents.source LIKE '%-import')
        AND torrents.file_count = 0
        AND torrents.category = 'unknown'
        AND excluded.category <> 'unknown')sql";

// One execution of the prepared import upsert; answers its changed rows, 0 or 1.
Result<std::uint64_t> upsert_summary_row(Statement& statement, const SummaryImport& record);

}  // namespace qb
