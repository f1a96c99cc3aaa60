#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/database.hpp"
#include "db/query_interrupt.hpp"
#include "db/torrent_summary.hpp"

namespace qb {

// The paging and control arguments of one search. The engines clamp `limit` (0 becomes 1, at most 100) and
// `offset` (at most 10000) themselves; a `sort` that is none of the five names gets each engine's default.
struct SearchRequest {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> sort;
  std::optional<CancelFlag> cancel;
};

// Runs one search request on a leased connection inside one read transaction that is always rolled back.
// A cancel flag that is already set answers "search cancelled" without running a search statement; one set
// later interrupts the running statement, whose interrupt error is the answer. An empty category searches
// all categories. Blocking.
Result<std::vector<TorrentSummary>> search_torrents(const Database& database, std::string_view query,
                                                    std::optional<std::string_view> category,
                                                    const SearchRequest& request);

}  // namespace qb
