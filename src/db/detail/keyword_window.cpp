#include "db/detail/keyword_window.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "db/connection.hpp"

namespace qb::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Paths longer than this stay out of the window table, so that a chunk stays small; such a row is checked
// alone when it matters.
constexpr std::int64_t paths_limit = 8192;
// A name, a category and the work of one row, in bytes of tokenized text.
constexpr double row_overhead_bytes = 64;
// One order index entry read and looked up among the candidates, in bytes of tokenized text.
constexpr double walk_entry_bytes = 8;
// Rows tested per chunk: the first chunk is small for shallow pages of dense matches, later ones larger.
constexpr std::size_t first_chunk = 64;
constexpr std::size_t largest_chunk = 1024;

constexpr std::string_view table_batch =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.keyword_window USING fts5(\n"
    "name, paths, category, content='', tokenize='unicode61 remove_diacritics 2'\n"
    ");\n"
    "CREATE TEMP TABLE IF NOT EXISTS keyword_window_ids(\n"
    "id INTEGER PRIMARY KEY, omitted INTEGER NOT NULL\n"
    ");";
constexpr std::string_view clear_ids_sql = "DELETE FROM temp.keyword_window_ids";
// The window is contentless: only the 'delete-all' command empties it.
constexpr std::string_view clear_window_sql = "INSERT INTO temp.keyword_window(keyword_window) VALUES('delete-all')";
constexpr std::string_view add_full_row_sql =
    "INSERT INTO temp.keyword_window(rowid, name, paths, category)\n"
    "SELECT id, name, paths, category FROM torrents WHERE id=?1";
constexpr std::string_view window_matches_sql =
    "SELECT EXISTS(SELECT 1 FROM temp.keyword_window WHERE keyword_window MATCH ?1)";
constexpr std::string_view fill_window_sql =
    "INSERT INTO temp.keyword_window(rowid, name, paths, category)\n"
    "SELECT t.id, t.name, CASE WHEN w.omitted THEN '' ELSE t.paths END, t.category\n"
    "FROM temp.keyword_window_ids w CROSS JOIN torrents t WHERE t.id=w.id";
constexpr std::string_view window_match_ids_sql = "SELECT rowid FROM temp.keyword_window WHERE keyword_window MATCH ?1";
constexpr std::string_view missed_ids_sql =
    "SELECT id FROM temp.keyword_window_ids WHERE omitted\n"
    "AND id NOT IN (SELECT rowid FROM temp.keyword_window WHERE keyword_window MATCH ?1)";
constexpr std::string_view match_ids_sql = "SELECT rowid FROM torrent_fts WHERE torrent_fts MATCH ?1";
constexpr std::string_view chunk_lengths_sql =
    "SELECT t.id, octet_length(t.paths) FROM json_each(?1) j CROSS JOIN torrents t WHERE t.id = j.value";
constexpr std::string_view add_chunk_id_sql = "INSERT INTO temp.keyword_window_ids VALUES(?1, ?2)";

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void log_answer(std::string_view message, Clock::time_point started, const KeywordPage& page) {
  if (page.category) {
    QB_DEBUG(log::db, message, {"elapsed_ms", elapsed_ms(started)}, {"category", *page.category},
             {"sort", page.sort.name});
  } else {
    QB_DEBUG(log::db, message, {"elapsed_ms", elapsed_ms(started)}, {"sort", page.sort.name});
  }
}

Status run_cached(Connection& connection, std::string_view sql) {
  auto statement = QB_TRY(connection.prepare_cached(sql));
  return statement.run();
}

Result<std::int64_t> count_with(Connection& connection, std::string_view sql, std::string_view expression) {
  auto statement = QB_TRY(connection.prepare_cached(sql));
  statement.bind_text(1, expression);
  QB_TRY(statement.step());
  return statement.column_int64(0);
}

Status empty_window_tables(Connection& connection) {
  QB_TRY(connection.execute(table_batch));
  QB_TRY(run_cached(connection, clear_ids_sql));
  return run_cached(connection, clear_window_sql);
}

Result<bool> window_matches(Connection& connection, std::string_view expression) {
  return QB_TRY(count_with(connection, window_matches_sql, expression)) != 0;
}

// Whether the row matches the whole expression with all its paths, alone in the window.
Result<bool> full_row_matches(Connection& connection, std::string_view expression, std::int64_t id) {
  QB_TRY(run_cached(connection, clear_window_sql));
  {
    auto add = QB_TRY(connection.prepare_cached(add_full_row_sql));
    add.bind_int64(1, id);
    QB_TRY(add.run());
  }
  return window_matches(connection, expression);
}

Result<std::vector<std::int64_t>> read_ids(Connection& connection, std::string_view sql, std::string_view expression) {
  auto read = QB_TRY(connection.prepare_cached(sql));
  read.bind_text(1, expression);
  std::vector<std::int64_t> ids;
  while (QB_TRY(read.step())) ids.push_back(read.column_int64(0));
  return ids;
}

}  // namespace

std::string json_id_list(const std::vector<std::int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }

Result<std::vector<TorrentSummary>> rows_by_id(Connection& connection, const std::vector<std::int64_t>& ids,
                                               const KeywordSort& sort, std::int64_t limit) {
  std::string sql =
      "SELECT t.info_hash, t.name, t.total_size, t.file_count, t.category, t.source,\n"
      "t.first_seen_at, t.updated_at, t.seeders, t.leechers FROM torrents t WHERE t.id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += fmt::format(") {} LIMIT ?{}", sort.page_order, ids.size() + 1);
  // Id lists differ from search to search: such statements are not worth caching.
  auto rows = QB_TRY(connection.prepare(sql));
  for (std::size_t i = 0; i < ids.size(); ++i) rows.bind_int64(static_cast<int>(i) + 1, ids[i]);
  rows.bind_int64(static_cast<int>(ids.size()) + 1, limit);
  return collect_summaries(rows);
}

Result<double> table_rows(Connection& connection) {
  auto last = QB_TRY(connection.prepare_cached("SELECT max(id) FROM torrents"));
  if (!QB_TRY(last.step())) return 1.0;
  return static_cast<double>(std::max<std::int64_t>(last.column_int64(0), 1));
}

Result<Statement> order_index_walk(Connection& connection, const KeywordSort& sort,
                                   std::optional<std::string_view> category) {
  auto walk = QB_TRY(connection.prepare_cached(fmt::format("SELECT t.id FROM torrents t INDEXED BY {}{} {}",
                                                           sort.order_index(category.has_value()),
                                                           category ? " WHERE t.category = ?1" : "", sort.page_order)));
  if (category) walk.bind_text(1, *category);
  return walk;
}

Result<std::vector<std::int64_t>> read_matches(Connection& connection, std::string_view expression) {
  return read_ids(connection, match_ids_sql, expression);
}

namespace {

// Tests rows in sort order in chunks: the rows of `ordered` (already in sort order, never declining), or those
// of a walk of the sort's order index (only `candidates`, ascending, when given).
Result<KeywordAnswer> chunk_search(Connection& connection, const KeywordPage& page,
                                   const std::vector<std::int64_t>* ordered,
                                   const std::vector<std::int64_t>* candidates, double probe_bytes_per_match) {
  QB_TRY(empty_window_tables(connection));
  double rows = 1;
  std::optional<Statement> walk;
  if (ordered == nullptr) {
    rows = QB_TRY(table_rows(connection));
    walk = QB_TRY(order_index_walk(connection, page.sort, page.category));
  }
  std::size_t next = 0;  // in `ordered`

  const auto need = static_cast<std::size_t>(page.limit + page.offset);
  std::vector<std::int64_t> found;  // the matches, in the sort's order
  std::size_t tested = 0;
  double spent = 0;      // bytes of text tokenized so far, and walk entries read at their worth in bytes
  double walk_cost = 0;  // of the walk since the last chunk
  // What the full match probe would cost, in bytes tokenized, for matches as dense as `matched` in `seen`.
  auto probe_cost = [&](double matched, double seen) { return (matched + 0.5) / seen * rows * probe_bytes_per_match; };
  std::size_t chunk_size = first_chunk;
  bool walked_all = false;
  std::vector<std::int64_t> chunk;
  std::vector<std::pair<std::int64_t, std::int64_t>> lengths;  // id, paths bytes
  std::string list;
  while (found.size() < need && !walked_all) {
    chunk.clear();
    while (chunk.size() < chunk_size) {
      if (ordered != nullptr) {
        if (next == ordered->size()) {
          walked_all = true;
          break;
        }
        chunk.push_back((*ordered)[next++]);
        continue;
      }
      if (!QB_TRY(walk->step())) {
        walked_all = true;
        break;
      }
      walk_cost += walk_entry_bytes;
      const std::int64_t id = walk->column_int64(0);
      if (candidates != nullptr && !std::binary_search(candidates->begin(), candidates->end(), id)) continue;
      chunk.push_back(id);
    }
    if (chunk.empty()) break;

    list = json_id_list(chunk);
    lengths.clear();
    // The walk to this chunk counts with the text it brings.
    double fill = walk_cost;
    walk_cost = 0;
    {
      auto read = QB_TRY(connection.prepare_cached(chunk_lengths_sql));
      read.bind_text(1, list);
      while (QB_TRY(read.step())) {
        const std::int64_t bytes = read.column_int64(1);
        lengths.emplace_back(read.column_int64(0), bytes);
        fill += static_cast<double>(bytes <= paths_limit ? bytes : 0) + row_overhead_bytes;
      }
    }
    if (walk && tested > 0 && fill > probe_cost(static_cast<double>(found.size()), static_cast<double>(tested))) {
      return KeywordAnswer();
    }
    QB_TRY(run_cached(connection, clear_ids_sql));
    QB_TRY(run_cached(connection, clear_window_sql));
    {
      auto add = QB_TRY(connection.prepare_cached(add_chunk_id_sql));
      for (const auto& [id, bytes] : lengths) {
        add.bind_int64(1, id).bind_int64(2, bytes > paths_limit ? 1 : 0);
        QB_TRY(add.run());
        add.reset();
      }
    }
    QB_TRY(run_cached(connection, fill_window_sql));
    spent += fill;
    auto matched = QB_TRY(read_ids(connection, window_match_ids_sql, page.expression));
    auto missed = QB_TRY(read_ids(connection, missed_ids_sql, page.expression));
    std::sort(matched.begin(), matched.end());
    std::sort(missed.begin(), missed.end());
    tested += chunk.size();
    const double density_cost =
        probe_cost(static_cast<double>(found.size() + matched.size()), static_cast<double>(tested));
    // In sort order; a row whose paths were left out might match with them, and is checked alone on its full
    // row unless the page is complete before it.
    for (std::int64_t id : chunk) {
      if (found.size() >= need) break;
      if (std::binary_search(matched.begin(), matched.end(), id)) {
        found.push_back(id);
      } else if (std::binary_search(missed.begin(), missed.end(), id)) {
        const auto bytes = std::find_if(lengths.begin(), lengths.end(), [&](const auto& l) { return l.first == id; });
        const double cost = bytes == lengths.end() ? 0 : static_cast<double>(bytes->second);
        if (walk && cost > density_cost) return KeywordAnswer();
        spent += cost;
        if (QB_TRY(full_row_matches(connection, page.expression, id))) found.push_back(id);
      }
    }
    if (found.size() >= need || walked_all) break;

    // Go on while tokenizing the rows the page still needs, at the density and row size seen so far, costs
    // less than the full match probe would for matches that dense.
    const double density = (static_cast<double>(found.size()) + 0.5) / static_cast<double>(tested);
    const double rows_to_test = static_cast<double>(need - found.size()) / density;
    if (walk && rows_to_test * spent / static_cast<double>(tested) >
                    probe_cost(static_cast<double>(found.size()), static_cast<double>(tested))) {
      return KeywordAnswer();
    }
    chunk_size = std::min(chunk_size * 4, largest_chunk);
  }

  std::vector<TorrentSummary> answer;
  if (found.size() > static_cast<std::size_t>(page.offset)) {
    found.erase(found.begin(), found.begin() + page.offset);
    if (found.size() > static_cast<std::size_t>(page.limit)) found.resize(static_cast<std::size_t>(page.limit));
    answer = QB_TRY(rows_by_id(connection, found, page.sort, page.limit));
  }
  return KeywordAnswer(std::move(answer));
}

}  // namespace

Result<KeywordAnswer> ordered_chunks(Connection& connection, const KeywordPage& page,
                                     const std::vector<std::int64_t>* candidates, double probe_bytes_per_match) {
  const auto started = Clock::now();
  auto answer = QB_TRY(chunk_search(connection, page, nullptr, candidates, probe_bytes_per_match));
  if (answer) log_answer("keyword ordered window", started, page);
  return answer;
}

Result<std::vector<TorrentSummary>> short_prefix_candidates(Connection& connection, const KeywordPage& page,
                                                            const std::vector<std::int64_t>& candidates) {
  const auto started = Clock::now();
  std::vector<TorrentSummary> answer;
  if (!candidates.empty()) {
    // The candidates in sort order: each is a row id lookup, and only the sort keys go through the sorter.
    const std::string list = json_id_list(candidates);
    std::vector<std::int64_t> ordered;
    {
      // The full-text category term also matches a stored category that differs in case: the filter keeps
      // exactly the rows of that category.
      auto sort = QB_TRY(connection.prepare_cached(
          fmt::format("SELECT t.id FROM torrents t NOT INDEXED WHERE t.id IN (SELECT value FROM json_each(?1))\n{}{}",
                      page.category ? "AND t.category = ?2 " : "", page.sort.page_order)));
      sort.bind_text(1, list);
      if (page.category) sort.bind_text(2, *page.category);
      while (QB_TRY(sort.step())) ordered.push_back(sort.column_int64(0));
    }
    auto tested = QB_TRY(chunk_search(connection, page, &ordered, nullptr, 0));
    if (tested) answer = std::move(*tested);
  }
  log_answer("keyword short prefix candidates", started, page);
  return answer;
}

}  // namespace qb::detail
