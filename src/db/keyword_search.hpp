#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/query_interrupt.hpp"
#include "db/torrent_summary.hpp"

namespace qb {

class Connection;

// At most this many query words count, in the MATCH expression and in their classification.
inline constexpr std::size_t keyword_word_limit = 12;

// Answers a search from SQLite alone, over `torrent_fts` and `torrents`, on a connection inside the caller's
// read transaction. `limit` 0 becomes 1 and is capped at 100, `offset` is capped at 10000. A category must
// be exactly a category name, else the answer is empty; an empty category searches all. `sort` is one of
// "seeders", "leechers", "time", "size", "name"; otherwise "seeders" for a query with words and "time"
// for one without (a plain ordered page). The deadline, when given, bounds every statement.
Result<std::vector<TorrentSummary>> keyword_search(Connection& connection, std::string_view query,
                                                   std::optional<std::string_view> category, std::uint64_t limit,
                                                   std::uint64_t offset, std::optional<std::string_view> sort,
                                                   const std::optional<QueryDeadline>& deadline);

// Each of the first 12 words of `text` as an FTS5 prefix query ("word"*), joined with " AND "; empty
// when the text has no word. Words never hold a double quote, so nothing needs escaping.
std::string fts_match_expression(std::string_view text);

// The index that holds the rows in the order of `sort` (within one category when `with_category`), or
// nothing for a name that is none of the five sorts.
std::optional<std::string_view> sort_index_name(bool with_category, std::string_view sort);

}  // namespace qb
