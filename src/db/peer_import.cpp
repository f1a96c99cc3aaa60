/*
 * Reads peer counts as one JSON record per input line and writes each onto the torrent row with
 * the same info hash. One cached statement is rebound for every record. A read error, bad JSON,
 * bad hash or failed update returns before the commit, which drops the updates of earlier lines
 * too.
 */
#include "db/peer_import.hpp"

#include <fmt/format.h>

#include "common/info_hash.hpp"
#include "db/detail/saturating.hpp"
#include "db/import_records.hpp"

namespace qb {

namespace {

constexpr std::string_view peer_update_sql = R"sql(UPDATE torrents SET seeders = ?2, leechers = ?3
    WHERE info_hash = ?1)sql";

}  // namespace

Result<std::uint64_t> import_peers(const Database& database, ImportInput& input) {
  PooledConnection lease = QB_TRY(database.lease());
  Transaction transaction = QB_TRY(Transaction::begin(*lease));
  std::uint64_t updated = 0;
  {
    Statement update = QB_TRY(lease->prepare_cached(peer_update_sql));
    for (std::uint64_t n = 1;; ++n) {
      std::optional<std::string> line = QB_TRY(read_import_line(input, n, "peers"));
      if (!line) break;
      if (line->empty()) continue;
      auto record = parse_peer_import(*line);
      if (!record) return std::move(record).error().context(fmt::format("invalid JSON on peers line {}", n));
      InfoHash hash = QB_TRY(parse_info_hash(record->info_hash));
      update.reset();
      update.bind_blob(1, hash.as_bytes()).bind_int64(2, record->seeders).bind_int64(3, record->leechers);
      QB_TRY(update.run());
      // A hash with no stored torrent adds 0 and is no error. A repeated record counts again.
      updated = detail::saturating_add(updated, static_cast<std::uint64_t>(lease->changes()));
    }
  }
  QB_TRY(transaction.commit());
  return updated;
}

}  // namespace qb
