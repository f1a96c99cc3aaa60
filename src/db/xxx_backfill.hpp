#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "db/database.hpp"
#include "db/import_input.hpp"

namespace qb {

struct BackfillCounts {
  std::uint64_t scanned = 0;
  std::uint64_t matched = 0;
  std::uint64_t updated = 0;

  friend bool operator==(const BackfillCounts&, const BackfillCounts&) = default;
};

// Rows scanned per transaction by backfill_xxx.
inline constexpr std::int64_t backfill_batch_rows = 1000;

// Moves stored torrents into `xxx` when their name or paths hold an adult word and the classifier agrees.
// Scans the rows present at the start in id order, 1000 per transaction; with the prefilter only rows whose
// full-text entry holds one of the adult words are read. A dry run counts without writing.
Result<BackfillCounts> backfill_xxx(const Database& database, bool dry_run, bool use_prefilter);

// Sets `xxx` on every stored torrent named by a curated export of category lines, all of which must say
// `xxx`, in one transaction. A dry run counts without writing.
Result<BackfillCounts> backfill_xxx_from_export(const Database& database, ImportInput& input, bool dry_run);

}  // namespace qb
