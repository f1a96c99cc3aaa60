#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/detail/keyword_sort.hpp"
#include "db/torrent_summary.hpp"

namespace qb {
class Connection;
}

namespace qb::detail {

// A strategy's answer, or nothing when it declines and the search goes on with its next way of answering.
using KeywordAnswer = std::optional<std::vector<TorrentSummary>>;

// The page asked of a strategy: a MATCH expression (ending with the category term when there is a
// category) and bounded `limit` (1 to 100) and `offset` (at most 10000).
struct KeywordPage {
  std::string_view expression;
  const KeywordSort& sort;
  std::optional<std::string_view> category;
  std::int64_t limit;
  std::int64_t offset;
};

// For a query that mixes short and long words: the long words alone select at most 4096 candidates, which
// are tested one by one against the whole expression in a one-row FTS5 table, in sort order. Declines when
// the long words match more than 4096 rows.
Result<KeywordAnswer> short_prefix_candidates(Connection& connection, const KeywordPage& page,
                                              std::string_view long_words_expression);

// For a page that ends within the first 512 hits: the first 128, then 512 rows of the sort's order index are
// searched in a temporary FTS5 table. Declines when the window cannot prove it holds the page.
Result<KeywordAnswer> ordered_window(Connection& connection, const KeywordPage& page);

}  // namespace qb::detail
