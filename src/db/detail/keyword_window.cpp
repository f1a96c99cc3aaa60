#include "db/detail/keyword_window.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "db/connection.hpp"

namespace qb::detail {

namespace {

using Clock = std::chrono::steady_clock;

// More than this many candidates for the long words: the short-prefix strategy declines. The probe asks
// for one more to tell "exactly 4096" from "more".
constexpr std::int64_t candidate_limit = 4096;
// From this many candidates on, the candidates are read through the sort's order index.
constexpr std::size_t candidate_index_threshold = 513;
constexpr std::int64_t window_sizes[] = {128, 512};
// Paths longer than this stay out of the window table, so that a 512-row window stays small.
constexpr std::int64_t window_paths_limit = 8192;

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
constexpr std::string_view add_id_sql = "INSERT INTO temp.keyword_window_ids VALUES(?1, 0)";
constexpr std::string_view add_name_row_sql =
    "INSERT INTO temp.keyword_window(rowid, name, paths, category) VALUES(?1, ?2, '', ?3)";
constexpr std::string_view add_full_row_sql =
    "INSERT INTO temp.keyword_window(rowid, name, paths, category)\n"
    "SELECT id, name, paths, category FROM torrents WHERE id=?1";
constexpr std::string_view window_matches_sql =
    "SELECT EXISTS(SELECT 1 FROM temp.keyword_window WHERE keyword_window MATCH ?1)";
constexpr std::string_view fill_window_sql =
    "INSERT INTO temp.keyword_window(rowid, name, paths, category)\n"
    "SELECT t.id, t.name, CASE WHEN w.omitted THEN '' ELSE t.paths END, t.category\n"
    "FROM temp.keyword_window_ids w CROSS JOIN torrents t WHERE t.id=w.id";
constexpr std::string_view count_matches_sql = "SELECT count(*) FROM temp.keyword_window WHERE keyword_window MATCH ?1";
constexpr std::string_view window_match_ids_sql = "SELECT rowid FROM temp.keyword_window WHERE keyword_window MATCH ?1";
constexpr std::string_view missed_ids_sql =
    "SELECT id FROM temp.keyword_window_ids WHERE omitted\n"
    "AND id NOT IN (SELECT rowid FROM temp.keyword_window WHERE keyword_window MATCH ?1)";
constexpr std::string_view candidate_probe_sql = "SELECT rowid FROM torrent_fts WHERE torrent_fts MATCH ?1 LIMIT ?2";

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

// The page among the window's matches (every match among the first rows of the sort order), by id.
Result<std::vector<TorrentSummary>> window_rows_by_id(Connection& connection, const std::vector<std::int64_t>& ids,
                                                      const KeywordPage& page) {
  std::string list = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) list += ',';
    list += std::to_string(ids[i]);
  }
  list += ']';
  auto rows = QB_TRY(connection.prepare_cached(
      fmt::format("SELECT t.info_hash, t.name, t.total_size, t.file_count, t.category, t.source,\n"
                  "t.first_seen_at, t.updated_at, t.seeders, t.leechers\n"
                  "FROM torrents t WHERE t.id IN (SELECT value FROM json_each(?1)) {} LIMIT ?2 OFFSET ?3",
                  page.sort.page_order)));
  rows.bind_text(1, list).bind_int64(2, page.limit).bind_int64(3, page.offset);
  return collect_summaries(rows);
}

// Whether the candidate matches the whole expression: first on its name and category alone, then, when
// that fails and it has paths, on the full row.
Result<bool> candidate_matches(Connection& connection, std::string_view expression, std::int64_t id,
                               std::string_view name, std::string_view category, std::int64_t paths_bytes) {
  QB_TRY(run_cached(connection, clear_window_sql));
  {
    auto add = QB_TRY(connection.prepare_cached(add_name_row_sql));
    add.bind_int64(1, id).bind_text(2, name).bind_text(3, category);
    QB_TRY(add.run());
  }
  if (QB_TRY(window_matches(connection, expression))) return true;
  if (paths_bytes <= 0) return false;
  return full_row_matches(connection, expression, id);
}

}  // namespace

Result<KeywordAnswer> short_prefix_candidates(Connection& connection, const KeywordPage& page,
                                              std::string_view long_words_expression) {
  const auto started = Clock::now();
  std::vector<std::int64_t> ids;
  {
    auto probe = QB_TRY(connection.prepare_cached(candidate_probe_sql));
    probe.bind_text(1, long_words_expression).bind_int64(2, candidate_limit + 1);
    while (QB_TRY(probe.step())) ids.push_back(probe.column_int64(0));
  }
  std::vector<TorrentSummary> answer;
  if (ids.empty()) {
    log_answer("keyword short prefix candidates", started, page);
    return KeywordAnswer(std::move(answer));
  }
  if (ids.size() > static_cast<std::size_t>(candidate_limit)) return KeywordAnswer();

  QB_TRY(empty_window_tables(connection));
  {
    auto add = QB_TRY(connection.prepare_cached(add_id_sql));
    for (std::int64_t id : ids) {
      add.bind_int64(1, id);
      QB_TRY(add.run());
      add.reset();
    }
  }

  // The candidates already satisfy the category through the expression, so the plain order index serves.
  std::string index_clause;
  if (ids.size() >= candidate_index_threshold) index_clause = fmt::format("INDEXED BY {}", page.sort.index);
  auto candidates = QB_TRY(
      connection.prepare(fmt::format("SELECT t.info_hash, t.name, t.total_size, t.file_count, t.category, t.source,\n"
                                     "t.first_seen_at, t.updated_at, t.seeders, t.leechers,\n"
                                     "t.id, octet_length(t.paths)\n"
                                     "FROM torrents t {} WHERE t.id IN (SELECT id FROM temp.keyword_window_ids)\n"
                                     "{}",
                                     index_clause, page.sort.page_order)));
  std::int64_t skipped = 0;
  while (static_cast<std::int64_t>(answer.size()) < page.limit && QB_TRY(candidates.step())) {
    // The stored name and category text, exactly as `torrent_fts` indexed them.
    bool matches =
        QB_TRY(candidate_matches(connection, page.expression, candidates.column_int64(10), candidates.column_text(1),
                                 candidates.column_text(4), candidates.column_int64(11)));
    if (!matches) continue;
    if (skipped < page.offset) {
      ++skipped;
      continue;
    }
    answer.push_back(QB_TRY(summary_from_row(candidates)));
  }
  log_answer("keyword short prefix candidates", started, page);
  return KeywordAnswer(std::move(answer));
}

Result<KeywordAnswer> ordered_window(Connection& connection, const KeywordPage& page) {
  const auto started = Clock::now();
  QB_TRY(connection.execute(table_batch));
  const std::string_view index = page.sort.order_index(page.category.has_value());
  const std::string_view category_filter = page.category ? "WHERE t.category=?1" : "";

  for (std::int64_t window : window_sizes) {
    QB_TRY(run_cached(connection, clear_ids_sql));
    QB_TRY(run_cached(connection, clear_window_sql));
    {
      auto load = QB_TRY(connection.prepare_cached(
          fmt::format("INSERT INTO temp.keyword_window_ids(id, omitted)\n"
                      "SELECT t.id, octet_length(t.paths) > {} FROM torrents t INDEXED BY {}\n"
                      "{} {} LIMIT {}",
                      window_paths_limit, index, category_filter, page.sort.page_order, window)));
      if (page.category) load.bind_text(1, *page.category);
      QB_TRY(load.run());
    }
    QB_TRY(run_cached(connection, fill_window_sql));

    const std::int64_t need = page.limit + page.offset;
    const std::int64_t matches = QB_TRY(count_with(connection, count_matches_sql, page.expression));
    if (matches >= need) {
      // A row whose paths were left out might match with them.
      auto missed = QB_TRY(read_ids(connection, missed_ids_sql, page.expression));
      if (missed.empty()) {
        auto rows = QB_TRY(connection.prepare_cached(
            fmt::format("SELECT t.info_hash, t.name, t.total_size, t.file_count, t.category, t.source,\n"
                        "t.first_seen_at, t.updated_at, t.seeders, t.leechers\n"
                        "FROM torrents t WHERE t.id IN (\n"
                        "SELECT rowid FROM temp.keyword_window WHERE keyword_window MATCH ?1\n"
                        ") {} LIMIT ?2 OFFSET ?3",
                        page.sort.page_order)));
        rows.bind_text(1, page.expression).bind_int64(2, page.limit).bind_int64(3, page.offset);
        auto answer = QB_TRY(collect_summaries(rows));
        log_answer("keyword ordered window", started, page);
        return KeywordAnswer(std::move(answer));
      }
      // Each is checked alone on its full row. That empties the window, so the page is read by the ids of
      // the matches.
      auto matched = QB_TRY(read_ids(connection, window_match_ids_sql, page.expression));
      for (std::int64_t id : missed) {
        if (QB_TRY(full_row_matches(connection, page.expression, id))) matched.push_back(id);
      }
      auto answer = QB_TRY(window_rows_by_id(connection, matched, page));
      log_answer("keyword ordered window", started, page);
      return KeywordAnswer(std::move(answer));
    }
    // Too sparse for the next window to hold the page.
    if (16 * matches < window) return KeywordAnswer();
  }
  return KeywordAnswer();
}

}  // namespace qb::detail
