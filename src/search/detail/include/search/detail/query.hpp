#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/torrent_summary.hpp"
#include "search/index.hpp"

namespace qb {

class Connection;

// The parts of a search that only this library and its tests call.

inline constexpr std::size_t query_word_limit = 12;
inline constexpr std::size_t collect_threshold = 65536;

// Reorders `ids` so that it holds the first `k` under `order`, in that order.
void select_top(const SearchIndex& index, std::vector<std::uint32_t>& ids, std::size_t k, std::size_t order);

// One term per word, in word order, or none when some word does not become exactly one term.
Result<std::optional<std::vector<std::string>>> tokenize_words(Connection& connection,
                                                               const std::vector<std::string_view>& words);

TorrentSummary hit_from_document(const SearchIndex& index, std::uint32_t id);

}  // namespace qb
