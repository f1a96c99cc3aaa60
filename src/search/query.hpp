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

inline constexpr std::size_t query_word_limit = 12;
inline constexpr std::size_t collect_threshold = 65536;

// Answers one search from a synced index: the hits of the page, none when a word does not tokenize to
// exactly one term (the caller asks SQLite instead), or "search cancelled" / a tokenizer database error.
Result<std::optional<std::vector<TorrentSummary>>> query_search_index(const SearchIndex& index, Connection& connection,
                                                                      std::string_view text,
                                                                      std::optional<std::string_view> category,
                                                                      std::optional<std::string_view> sort,
                                                                      std::uint64_t limit, std::uint64_t offset,
                                                                      const std::optional<CancelFlag>& cancel);

// Reorders `ids` so that it holds the first `k` under `order`, in that order.
void select_top(const SearchIndex& index, std::vector<std::uint32_t>& ids, std::size_t k, std::size_t order);

// One term per word, in word order, or none when some word does not become exactly one term.
Result<std::optional<std::vector<std::string>>> tokenize_words(Connection& connection,
                                                               const std::vector<std::string_view>& words);

std::uint64_t estimate_matches(const SearchIndex& index, std::string_view term);

// The current document of an id: the overlay's entry when it has one, else the base document.
const Document* find_document(const SearchIndex& index, std::uint32_t id);

TorrentSummary hit_from_document(const SearchIndex& index, std::uint32_t id);

}  // namespace qb
