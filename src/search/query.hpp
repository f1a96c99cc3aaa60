#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/query_interrupt.hpp"
#include "db/torrent_summary.hpp"
#include "search/index.hpp"

namespace qb {

class Connection;

// Answers one search from a synced index: the hits of the page, none when a word does not tokenize to
// exactly one term (the caller asks SQLite instead), or "search cancelled" / a tokenizer database error.
Result<std::optional<std::vector<TorrentSummary>>> query_search_index(const SearchIndex& index, Connection& connection,
                                                                      std::string_view text,
                                                                      std::optional<std::string_view> category,
                                                                      std::optional<std::string_view> sort,
                                                                      std::uint64_t limit, std::uint64_t offset,
                                                                      const std::optional<CancelFlag>& cancel);

}  // namespace qb
