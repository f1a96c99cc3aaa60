/*
 * Gives the keyword tests an independent answer to compare with, and a means to tell how the real
 * search reached its own. reference_search builds one plain SQL query from the match expression
 * and the order clause and runs it on the caller's connection. StatementTrace supplies a handler
 * that must be set on a connection before the search; the texts it gathers then go to answered_by,
 * which reads them from the last to the first. That judgement rests on fragments of the search's
 * SQL, so a change to the wording or line breaks there must be repeated here.
 */
#pragma once

// A plain reference for the keyword search: every FTS5 match of the query's words, filtered by category,
// ordered by the sort's keys, then LIMIT/OFFSET. Written independently of the search's own tables.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/category.hpp"
#include "db/connection.hpp"
#include "db/split_words.hpp"
#include "db/torrent_summary.hpp"

namespace qb::testing {

// The orders end in t.id DESC, which breaks ties so that two correct answers agree row by row. An
// unknown or empty sort falls back to seeders when there are words and to time when there are
// none.
inline std::string reference_order(std::string_view sort, bool has_words) {
  static const std::map<std::string_view, std::string> orders = {
      {"seeders", "t.seeders DESC, t.updated_at DESC, t.id DESC"},
      {"leechers", "t.leechers DESC, t.updated_at DESC, t.id DESC"},
      {"time", "t.updated_at DESC, t.id DESC"},
      {"size", "t.total_size DESC, t.id DESC"},
      {"name", "t.name COLLATE NOCASE ASC, t.id DESC"},
  };
  auto found = orders.find(sort);
  if (found != orders.end()) return found->second;
  return orders.at(has_words ? "seeders" : "time");
}

// Joins up to 12 words as quoted prefix terms: `linux iso` becomes `"linux"* AND "iso"*`. The
// quotes turn operators such as OR into plain words, which relies on split_words returning no
// quote character inside a word.
inline std::string reference_match(std::string_view query) {
  std::string expression;
  for (auto word : split_words(query, 12)) {
    if (!expression.empty()) expression += " AND ";
    expression += '"';
    expression += word;
    expression += "\"*";
  }
  return expression;
}

inline Result<std::vector<TorrentSummary>> reference_search(Connection& connection, std::string_view query,
                                                            std::optional<std::string_view> category,
                                                            std::uint64_t limit, std::uint64_t offset,
                                                            std::optional<std::string_view> sort) {
  // Limit 0 becomes 1 and 500 becomes 100; an offset of 20000 becomes 10000.
  limit = limit == 0 ? 1 : std::min<std::uint64_t>(limit, 100);
  offset = std::min<std::uint64_t>(offset, 10000);
  // An empty category means no filter, so it is cleared before the lookup, which would otherwise
  // treat it as a name. An unknown name gives an empty result without running SQL.
  if (category && category->empty()) category.reset();
  if (category && !find_category(*category)) return std::vector<TorrentSummary>{};
  const std::string match = reference_match(query);
  // The constant condition lets both optional filters start with AND.
  std::string sql = "SELECT " + std::string(summary_columns) + " FROM torrents t WHERE 1";
  if (!match.empty()) sql += " AND t.id IN (SELECT rowid FROM torrent_fts WHERE torrent_fts MATCH ?)";
  if (category) sql += " AND t.category = ?";
  sql += " ORDER BY " + reference_order(sort.value_or(""), !match.empty()) + " LIMIT ? OFFSET ?";
  auto statement = QB_TRY(connection.prepare(sql));
  // Parameter numbers follow the clauses that are present: with words and a category the limit is
  // 3 and the offset 4, with neither they are 1 and 2.
  int next = 1;
  if (!match.empty()) statement.bind_text(next++, match);
  if (category) statement.bind_text(next++, *category);
  statement.bind_int64(next++, static_cast<std::int64_t>(limit));
  statement.bind_int64(next, static_cast<std::int64_t>(offset));
  return collect_summaries(statement);
}

// Records the text of every statement a connection runs, through the statement-fault seam.
struct StatementTrace {
  std::shared_ptr<std::vector<std::string>> statements = std::make_shared<std::vector<std::string>>();

  std::shared_ptr<const StatementFault> fault() const {
    // The handler holds its own reference to the vector, so it stays valid even if it outlives the
    // trace.
    return std::make_shared<const StatementFault>([statements = statements](std::string_view sql) {
      statements->emplace_back(sql);
      return std::optional<int>();
    });
  }
  std::size_t count(std::string_view fragment) const {
    return static_cast<std::size_t>(std::count_if(statements->begin(), statements->end(), [&](const std::string& s) {
      return s.find(fragment) != std::string::npos;
    }));
  }
};

// Which way of answering produced a keyword search's rows, judged from the last statement that reads them
// (and, for a page read by id list, from the statement that found the ids).
enum class Answered { browse, candidates, window, probe_ids, probe_ordered, probe_sorted, nothing };

inline Answered answered_by(const std::vector<std::string>& statements) {
  for (auto it = statements.rbegin(); it != statements.rend(); ++it) {
    const std::string& s = *it;
    if (s.find("FROM torrents t WHERE t.id IN (?") != std::string::npos) {
      // The walk goes on backwards from the page read, so the first match is the latest statement
      // that could have found its ids. A chunk attempt that was given up before a probe therefore
      // does not count.
      for (auto before = std::next(it); before != statements.rend(); ++before) {
        if (before->find("NOT INDEXED\nWHERE t.id IN (SELECT value FROM json_each") != std::string::npos) {
          return Answered::probe_sorted;
        }
        if (before->find("j CROSS JOIN torrents t") != std::string::npos) {
          // Chunks of rows: the long words' candidates put in sort order first, or a walk of the order index.
          for (auto first = before; first != statements.rend(); ++first) {
            // Differs from the probe_sorted fragment above only in its white space: a space before
            // WHERE and a line break at the end. That is all that separates the two ways.
            if (first->find("NOT INDEXED WHERE t.id IN (SELECT value FROM json_each(?1))\n") != std::string::npos) {
              return Answered::candidates;
            }
            if (first->rfind("SELECT t.id FROM torrents t INDEXED BY", 0) == 0) return Answered::window;
          }
          return Answered::window;
        }
        // rfind with position 0 tests for a prefix. An index walk met here, before any chunk
        // statement, belongs to the full match probe.
        if (before->rfind("SELECT t.id FROM torrents t INDEXED BY", 0) == 0) return Answered::probe_ordered;
        if (before->find("torrent_fts MATCH") != std::string::npos) return Answered::probe_ids;
      }
      return Answered::probe_ids;
    }
    // A statement with the id list has already returned above, so this one read its rows directly.
    if (s.rfind("SELECT info_hash", 0) == 0) return Answered::browse;
  }
  return Answered::nothing;
}

inline std::string_view answered_name(Answered answered) {
  switch (answered) {
    case Answered::browse:
      return "browse";
    case Answered::candidates:
      return "candidates";
    case Answered::window:
      return "window";
    case Answered::probe_ids:
      return "probe_ids";
    case Answered::probe_ordered:
      return "probe_ordered";
    case Answered::probe_sorted:
      return "probe_sorted";
    case Answered::nothing:
      return "nothing";
  }
  return "?";
}

}  // namespace qb::testing
