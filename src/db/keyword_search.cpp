#include "db/keyword_search.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/log.hpp"
#include "db/category.hpp"
#include "db/connection.hpp"
#include "db/detail/keyword_sort.hpp"
#include "db/detail/keyword_window.hpp"
#include "db/split_words.hpp"

namespace qb {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t max_limit = 100;
constexpr std::uint64_t max_offset = 10000;
// What the full match probe costs per match, in bytes of text tokenized in the window table for the same
// time: the merge of the postings of every term under a one- or two-letter prefix, or under a longer one.
constexpr double short_probe_cost = 40;
constexpr double long_probe_cost = 12;
// Up to this many matches, the page is read by id list and sorted; above, through the order index.
constexpr std::size_t id_list_limit = 512;
// An order index entry costs a small fraction of a row read and sorted: a walk may pass this many entries
// per match before sorting the matches is the cheaper way.
constexpr std::int64_t walk_budget_per_match = 4;

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The category is a verified category name, so it needs no escaping either.
void append_category_term(std::string& expression, std::optional<std::string_view> category) {
  if (category && !expression.empty()) expression += fmt::format(" AND category:\"{}\"", *category);
}

Result<std::vector<TorrentSummary>> browse(Connection& connection, std::optional<std::string_view> category,
                                           const detail::KeywordSort& sort, std::int64_t limit, std::int64_t offset,
                                           const std::optional<QueryDeadline>& deadline) {
  install_query_deadline(connection, deadline);
  auto statement = QB_TRY(
      connection.prepare_cached(fmt::format("SELECT info_hash, name, total_size, file_count, category, source,\n"
                                            "first_seen_at, updated_at, seeders, leechers\n"
                                            "FROM torrents {} {}{}",
                                            category ? "WHERE category = ?1 ORDER BY" : "ORDER BY", sort.browse_order,
                                            category ? " LIMIT ?2 OFFSET ?3" : " LIMIT ?1 OFFSET ?2")));
  const int first = category ? 2 : 1;
  if (category) statement.bind_text(1, *category);
  statement.bind_int64(first, limit);
  statement.bind_int64(first + 1, offset);
  return collect_summaries(statement);
}

// The page rows among `ids`, in the sort's order: the ids are bound one per placeholder.
Result<std::vector<TorrentSummary>> page_by_id_list(Connection& connection, const std::vector<std::int64_t>& ids,
                                                    std::optional<std::string_view> category,
                                                    const detail::KeywordSort& sort, std::int64_t limit,
                                                    std::int64_t offset) {
  std::string sql =
      "SELECT t.info_hash, t.name, t.total_size, t.file_count, t.category, t.source,\n"
      "t.first_seen_at, t.updated_at, t.seeders, t.leechers FROM torrents t WHERE t.id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  int parameter = static_cast<int>(ids.size()) + 1;
  const int category_parameter = parameter;
  if (category) sql += fmt::format(" AND t.category = ?{}", parameter++);
  const int limit_parameter = parameter++;
  const int offset_parameter = parameter;
  sql += fmt::format(" {} LIMIT ?{} OFFSET ?{}", sort.page_order, limit_parameter, offset_parameter);
  // Id lists differ from search to search: such statements are not worth caching.
  auto page = QB_TRY(connection.prepare(sql));
  for (std::size_t i = 0; i < ids.size(); ++i) page.bind_int64(static_cast<int>(i) + 1, ids[i]);
  if (category) page.bind_text(category_parameter, *category);
  page.bind_int64(limit_parameter, limit).bind_int64(offset_parameter, offset);
  return collect_summaries(page);
}

// The ids of the page among many matches (ascending): the sort's order index is walked and each entry is
// looked up among the matches until the page is complete. Nothing
// when the walk passes `budget` entries first: the matches are then too sparse in that order.
Result<std::optional<std::vector<std::int64_t>>> walk_order_index(Connection& connection,
                                                                  const std::vector<std::int64_t>& matches,
                                                                  std::optional<std::string_view> category,
                                                                  const detail::KeywordSort& sort, std::int64_t limit,
                                                                  std::int64_t offset, std::int64_t budget) {
  auto walk = QB_TRY(detail::order_index_walk(connection, sort, category));
  std::vector<std::int64_t> page;
  std::int64_t seen = 0;
  for (std::int64_t walked = 0; static_cast<std::int64_t>(page.size()) < limit; ++walked) {
    if (walked == budget) return std::optional<std::vector<std::int64_t>>();
    if (!QB_TRY(walk.step())) break;
    const std::int64_t id = walk.column_int64(0);
    if (!std::binary_search(matches.begin(), matches.end(), id)) continue;
    if (seen++ >= offset) page.push_back(id);
  }
  return std::optional<std::vector<std::int64_t>>(std::move(page));
}

// The page among many matches by reading every one of them and sorting: for matches that sit far apart
// in the sort's order. The ids travel as one JSON array; no index may serve, so each is a row id lookup, and
// only the sort keys go through the sorter.
Result<std::vector<TorrentSummary>> sorted_matches_page(Connection& connection,
                                                        const std::vector<std::int64_t>& matches,
                                                        std::optional<std::string_view> category,
                                                        const detail::KeywordSort& sort, std::int64_t limit,
                                                        std::int64_t offset) {
  const std::string list = detail::json_id_list(matches);
  std::vector<std::int64_t> page;
  {
    auto sorted = QB_TRY(
        connection.prepare_cached(fmt::format("SELECT t.id FROM torrents t NOT INDEXED\n"
                                              "WHERE t.id IN (SELECT value FROM json_each(?1)){} {} LIMIT ?2 OFFSET ?3",
                                              category ? " AND t.category = ?4" : "", sort.page_order)));
    sorted.bind_text(1, list).bind_int64(2, limit).bind_int64(3, offset);
    if (category) sorted.bind_text(4, *category);
    while (QB_TRY(sorted.step())) page.push_back(sorted.column_int64(0));
  }
  if (page.empty()) return std::vector<TorrentSummary>{};
  return detail::rows_by_id(connection, page, sort, limit);
}

// Every match is read once (a second MATCH would merge every prefix's postings again). Few matches are
// fetched by id and sorted; many are paged by walking the order index, or sorted when they are sparse.
Result<std::vector<TorrentSummary>> full_match_probe(Connection& connection, std::string_view expression,
                                                     std::optional<std::string_view> category,
                                                     const detail::KeywordSort& sort, std::int64_t limit,
                                                     std::int64_t offset,
                                                     const std::optional<QueryDeadline>& deadline) {
  install_query_deadline(connection, deadline);
  const auto probe_started = Clock::now();
  std::vector<std::int64_t> ids;
  {
    auto probe = QB_TRY(connection.prepare_cached("SELECT rowid FROM torrent_fts WHERE torrent_fts MATCH ?1"));
    probe.bind_text(1, expression);
    while (QB_TRY(probe.step())) ids.push_back(probe.column_int64(0));
  }
  if (category) {
    QB_DEBUG(log::db, "keyword match probe", {"elapsed_ms", elapsed_ms(probe_started)}, {"matches", ids.size()},
             {"category", *category});
  } else {
    QB_DEBUG(log::db, "keyword match probe", {"elapsed_ms", elapsed_ms(probe_started)}, {"matches", ids.size()});
  }
  // The category is part of the expression, so every match is in it: past the last match nothing is left.
  if (ids.empty() || static_cast<std::int64_t>(ids.size()) <= offset) return std::vector<TorrentSummary>{};

  const auto page_started = Clock::now();
  const bool ordered = ids.size() > id_list_limit;
  std::vector<TorrentSummary> rows;
  if (!ordered) {
    rows = QB_TRY(page_by_id_list(connection, ids, category, sort, limit, offset));
  } else {
    // FTS5 yields its row ids in ascending order; sorting only guards the lookups.
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    // Matches spread evenly put the page end near need * rows / matches entries into the index.
    const auto matches = static_cast<double>(ids.size());
    const double expected_walk = static_cast<double>(limit + offset) * QB_TRY(detail::table_rows(connection)) / matches;
    const auto budget = static_cast<std::int64_t>(matches * walk_budget_per_match);
    std::optional<std::vector<std::int64_t>> page;
    if (expected_walk < static_cast<double>(budget)) {
      page = QB_TRY(walk_order_index(connection, ids, category, sort, limit, offset, budget));
    }
    if (page) {
      if (!page->empty()) rows = QB_TRY(detail::rows_by_id(connection, *page, sort, limit));
    } else {
      rows = QB_TRY(sorted_matches_page(connection, ids, category, sort, limit, offset));
    }
  }
  if (category) {
    QB_DEBUG(log::db, "keyword page query", {"elapsed_ms", elapsed_ms(page_started)}, {"ordered", ordered},
             {"category", *category}, {"sort", sort.name});
  } else {
    QB_DEBUG(log::db, "keyword page query", {"elapsed_ms", elapsed_ms(page_started)}, {"ordered", ordered},
             {"sort", sort.name});
  }
  return rows;
}

}  // namespace

std::string fts_match_expression(std::string_view text) {
  std::string expression;
  for (std::string_view word : split_words(text, keyword_word_limit)) {
    if (!expression.empty()) expression += " AND ";
    expression += '"';
    expression += word;
    expression += "\"*";
  }
  return expression;
}

std::optional<std::string_view> sort_index_name(bool with_category, std::string_view sort) {
  const auto* found = detail::find_keyword_sort(sort);
  if (found == nullptr) return std::nullopt;
  return found->order_index(with_category);
}

Result<std::vector<TorrentSummary>> keyword_search(Connection& connection, std::string_view query,
                                                   std::optional<std::string_view> category, std::uint64_t limit,
                                                   std::uint64_t offset, std::optional<std::string_view> sort,
                                                   const std::optional<QueryDeadline>& deadline) {
  const auto bounded_limit = static_cast<std::int64_t>(limit == 0 ? 1 : std::min(limit, max_limit));
  const auto bounded_offset = static_cast<std::int64_t>(std::min(offset, max_offset));

  if (category && category->empty()) category.reset();
  // Only an exact category name filters; any other text matches nothing.
  if (category && category_name(parse_category(*category)) != *category) return std::vector<TorrentSummary>{};

  const detail::KeywordSort* named_sort = sort ? detail::find_keyword_sort(*sort) : nullptr;
  std::string expression = fts_match_expression(query);
  if (expression.empty()) {
    const auto& browse_sort = named_sort != nullptr ? *named_sort : *detail::find_keyword_sort("time");
    return browse(connection, category, browse_sort, bounded_limit, bounded_offset, deadline);
  }
  append_category_term(expression, category);
  const auto& page_sort = named_sort != nullptr ? *named_sort : *detail::find_keyword_sort("seeders");
  const detail::KeywordPage page{expression, page_sort, category, bounded_limit, bounded_offset};

  // Prefix queries of one or two characters cover much of the table and take long to merge: they are
  // tested on rows taken in sort order instead, narrowed by the long words when there are some.
  std::string long_words;
  bool has_short = false;
  bool has_three_letter = false;
  for (std::string_view word : split_words(query, keyword_word_limit)) {
    const std::size_t chars = utf8_char_count(word);
    if (chars <= 2) {
      has_short = true;
    } else {
      has_three_letter = has_three_letter || chars == 3;
      if (!long_words.empty()) long_words += ' ';
      long_words += word;
    }
  }
  if (has_short && !long_words.empty()) {
    std::string long_expression = fts_match_expression(long_words);
    append_category_term(long_expression, category);
    const auto candidates = QB_TRY(detail::read_matches(connection, long_expression));
    // Every match is a candidate: past the last candidate nothing is left.
    if (!candidates.empty() && candidates.size() <= static_cast<std::size_t>(bounded_offset)) {
      return std::vector<TorrentSummary>{};
    }
    if (candidates.size() <= detail::short_prefix_candidate_limit) {
      return detail::short_prefix_candidates(connection, page, candidates);
    }
    if (auto answer = QB_TRY(detail::ordered_chunks(connection, page, &candidates, short_probe_cost))) {
      return std::move(*answer);
    }
  } else if (has_short) {
    if (auto answer = QB_TRY(detail::ordered_chunks(connection, page, nullptr, short_probe_cost))) {
      return std::move(*answer);
    }
  } else if (has_three_letter) {
    // A three-letter prefix may stand for thousands of index terms; longer words stand for few, and their
    // matches are read at once.
    if (auto answer = QB_TRY(detail::ordered_chunks(connection, page, nullptr, long_probe_cost))) {
      return std::move(*answer);
    }
  }
  return full_match_probe(connection, expression, category, page_sort, bounded_limit, bounded_offset, deadline);
}

}  // namespace qb
