#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/detail/keyword_sort.hpp"
#include "db/torrent_summary.hpp"

namespace qb {
class Connection;
class Statement;
}  // namespace qb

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

// Up to this many long-word candidates are put in sort order and tested; more are met by walking the order
// index.
inline constexpr std::size_t short_prefix_candidate_limit = 4096;

// The ids as a JSON array, for json_each().
std::string json_id_list(const std::vector<std::int64_t>& ids);

// The highest row id: the number of rows, give or take the deleted ones (at least 1).
Result<double> table_rows(Connection& connection);

// The row ids in the sort's order, read from its order index (which holds the row id, so no row is read),
// only those of `category` when given.
Result<Statement> order_index_walk(Connection& connection, const KeywordSort& sort,
                                   std::optional<std::string_view> category);

// Every row id matching `expression` in `torrent_fts`, ascending.
Result<std::vector<std::int64_t>> read_matches(Connection& connection, std::string_view expression);

// The rows of `ids` in the sort's order, at most `limit` of them.
Result<std::vector<TorrentSummary>> rows_by_id(Connection& connection, const std::vector<std::int64_t>& ids,
                                               const KeywordSort& sort, std::int64_t limit);

// For a query that mixes short and long words, with at most 4096 candidates (ascending) matching the long
// words: they are put in sort order and tested on the whole expression in chunks in a temporary FTS5 table,
// until the page is complete.
Result<std::vector<TorrentSummary>> short_prefix_candidates(Connection& connection, const KeywordPage& page,
                                                            const std::vector<std::int64_t>& candidates);

// Walks the sort's order index (only `candidates`, ascending, when given) and tests its rows in chunks in a
// temporary FTS5 table until the page is complete: short prefixes are never merged over the whole index.
// Declines once tokenizing the rows the page still needs would cost more than the full match probe, whose
// cost per match is `probe_bytes_per_match` bytes of tokenized text.
Result<KeywordAnswer> ordered_chunks(Connection& connection, const KeywordPage& page,
                                     const std::vector<std::int64_t>* candidates, double probe_bytes_per_match);

}  // namespace qb::detail
