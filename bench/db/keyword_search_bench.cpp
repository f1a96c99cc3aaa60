// qb-keyword-bench: latency of the keyword search against a plain FTS5 query on a generated corpus.
//
//   qb-keyword-bench --torrents 1000000 --database /tmp/kw-1m.db
//
// Builds (or reuses) a database of the deterministic corpus, picks a fixed query mix from its full-text
// vocabulary (common, medium and rare words, short words with long ones, prefix-heavy words, short words
// alone, category filters; every sort order; offsets 0 and 1000), and prints p50/p95/p99 per query class for
// the search entry and, in the same run, for the plain reference query: every FTS5 match ordered by the
// sort's keys, then LIMIT/OFFSET. Last, it cancels running searches and prints how long they take to return.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "db/database.hpp"
#include "keyword_reference.hpp"
#include "search/search_torrents.hpp"
#include "search_bench_support.hpp"

namespace {

using qb::bench::category_view;
using qb::bench::check;
using qb::bench::Clock;
using qb::bench::fail;
using qb::bench::ms_since;
using qb::bench::percentile;
using qb::bench::Query;
using qb::bench::Term;

// Times in milliseconds. Both vectors grow together, one entry per timed run, so the count printed
// from `keyword_ms` holds for the reference as well.
struct Samples {
  std::vector<double> keyword_ms;
  std::vector<double> reference_ms;
};

// Three-letter prefixes shared by the most distinct terms: each expands to many terms in the index.
std::vector<std::string> prefix_heavy(const std::vector<Term>& terms, std::size_t n) {
  std::map<std::string, std::int64_t> spread;
  for (const auto& t : terms) {
    // Four or more letters make each prefix shorter than the terms it counts, and the a to z limit
    // means that cutting at three bytes cannot split a UTF-8 character.
    if (t.term.size() < 4 || !std::all_of(t.term.begin(), t.term.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      continue;
    }
    // For example, "star", "start" and "stone" give "sta" 2 and "sto" 1.
    ++spread[t.term.substr(0, 3)];
  }
  std::vector<std::pair<std::int64_t, std::string>> ranked;
  for (const auto& [prefix, count] : spread) ranked.emplace_back(count, prefix);
  // Sorting through reverse iterators puts the largest count first. Equal counts are ordered by
  // prefix, so the same vocabulary gives the same choice.
  std::sort(ranked.rbegin(), ranked.rend());
  std::vector<std::string> picked;
  for (const auto& [count, prefix] : ranked) {
    if (picked.size() == n) break;
    picked.push_back(prefix);
  }
  return picked;
}

std::vector<Query> query_mix(qb::Connection& connection, std::uint64_t torrents) {
  const auto terms = qb::bench::vocabulary(connection);
  const double scale = static_cast<double>(torrents) / 1e6;
  // The document counts below are meant for a million torrents and shrink or grow with the corpus:
  // at 100000 torrents, 20000 becomes 2000. The floor of 1 matters for tiny corpora, where 20 at
  // 10000 torrents would come to 0.2.
  auto scaled = [&](double docs) { return static_cast<std::int64_t>(std::max(1.0, docs * scale)); };
  auto pick = [&](std::size_t min_chars, std::size_t max_chars, std::int64_t lo, std::int64_t hi) {
    return qb::bench::pick(terms, min_chars, max_chars, lo, hi, 4, qb::bench::WordChars::ascii_when_long);
  };

  const auto common = pick(3, 64, scaled(100000), INT64_MAX);
  const auto medium = pick(3, 64, scaled(2000), scaled(20000));
  const auto rare = pick(4, 64, scaled(20), scaled(200));
  const auto shorts = pick(1, 2, scaled(20000), INT64_MAX);
  const auto prefixes = prefix_heavy(terms, 4);

  qb::bench::QueryClasses classes;
  for (const auto& w : common) classes["common"].push_back({w, std::nullopt});
  for (const auto& w : medium) classes["medium"].push_back({w, std::nullopt});
  for (const auto& w : rare) classes["rare"].push_back({w, std::nullopt});
  // Each short word is paired with the word at the same position of each longer list, and the
  // bounds checks allow those lists to be shorter. Medium words stand before the short word, the
  // others after it, so both orders are run.
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    const auto& s = shorts[i];
    if (i < common.size()) classes["mixed"].push_back({s + " " + common[i], std::nullopt});
    if (i < medium.size()) classes["mixed"].push_back({medium[i] + " " + s, std::nullopt});
    if (i < rare.size()) classes["mixed"].push_back({s + " " + rare[i], std::nullopt});
  }
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    classes["prefix"].push_back({prefixes[i], std::nullopt});
    // Neighbours are also joined into two-word queries: four prefixes give four single queries and
    // three pairs.
    if (i + 1 < prefixes.size()) classes["prefix"].push_back({prefixes[i] + " " + prefixes[i + 1], std::nullopt});
  }
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    classes["short"].push_back({shorts[i], std::nullopt});
    if (i + 1 < shorts.size()) classes["short"].push_back({shorts[i] + " " + shorts[i + 1], std::nullopt});
  }
  // Each word with the category holding most of its matches (for common words) or the second most (for
  // medium words), so that the filter keeps a real share of the matches.
  auto categories_of = [&](const std::string& word) {
    auto count = check(connection.prepare(
        "SELECT category FROM torrents WHERE id IN (SELECT rowid FROM torrent_fts WHERE torrent_fts MATCH ?1)"
        " GROUP BY category ORDER BY count(*) DESC"));
    // The word goes through the reference's own match expression, so the categories are ranked by
    // the matches that the reference query would find.
    count.bind_text(1, qb::testing::reference_match(word));
    std::vector<std::string> categories;
    while (check(count.step())) categories.emplace_back(count.column_text(0));
    return categories;
  };
  for (const auto& w : common) {
    auto categories = categories_of(w);
    if (!categories.empty()) classes["category"].push_back({w, categories[0]});
  }
  for (const auto& w : medium) {
    auto categories = categories_of(w);
    // Index 1 is the category with the second most matches; a word found in a single category
    // falls back to index 0.
    if (!categories.empty())
      classes["category"].push_back({w, categories[std::min<std::size_t>(1, categories.size() - 1)]});
  }
  classes["browse"].push_back({"", std::nullopt});
  classes["browse"].push_back({"", "music"});

  return qb::bench::expand_queries(classes);
}

// Returns the number of rows, or SIZE_MAX when the search fails. A page has at most 20 rows, so
// the two cannot be confused. The timed rounds treat SIZE_MAX as fatal, while the cancellation
// part takes it as the sign that the search was stopped.
std::size_t run_keyword(const qb::Database& db, const Query& q, std::optional<qb::CancelFlag> flag = std::nullopt) {
  qb::SearchRequest request{20, q.offset, q.sort, std::move(flag)};
  auto rows = qb::search_torrents(db, q.text, category_view(q.category), request);
  if (!rows) return SIZE_MAX;
  return rows->size();
}

// The lease and the transaction are taken inside this function, so their cost is part of the
// measured reference time.
std::size_t run_reference(const qb::Database& db, const Query& q) {
  auto lease = check(db.lease());
  auto transaction = check(qb::Transaction::begin(*lease));
  auto rows = check(qb::testing::reference_search(*lease, q.text, category_view(q.category), 20, q.offset, q.sort));
  return rows.size();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Keyword search latency against the plain FTS5 reference query"};
  std::uint64_t torrents = 1000000;
  std::uint64_t seed = 1;
  std::string database;
  unsigned rounds = 2;
  unsigned threads = 4;
  unsigned cancel_samples = 200;
  bool detail = false;
  std::uint32_t cache_mib = 16;
  std::vector<std::string> only_classes;
  app.add_option("--torrents", torrents, "Corpus size (default 1000000)");
  app.add_option("--seed", seed, "Corpus seed (default 1)");
  app.add_option("--database", database, "Database file, reused when it holds the same corpus (default: temporary)");
  app.add_option("--rounds", rounds, "Timed runs of every query (default 2)");
  app.add_option("--threads", threads, "Corpus generating threads (default 4)");
  app.add_option("--cancel-samples", cancel_samples, "Cancelled searches to time (default 200)");
  app.add_option("--cache-mib", cache_mib, "Page cache per connection in MiB (default 16)")->check(CLI::Range(1, 1024));
  app.add_option("--class", only_classes,
                 "Time only these query classes (common, medium, rare, mixed, prefix, short, category, browse)");
  app.add_flag("--detail", detail, "Also print every query with its times and the way the search answered it");
  CLI11_PARSE(app, argc, argv);
  // Line buffering shows each line as soon as it is complete, also when the output goes to a pipe
  // or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Noted before `database` gets its generated name, because the end of the run deletes the file
  // only if no name was given.
  bool temporary = database.empty();
  if (temporary)
    database = (std::filesystem::temp_directory_path() / fmt::format("qb-keyword-bench-{}.db", getpid())).string();

  auto db = qb::bench::open_corpus_database(database, seed, torrents, threads, cache_mib);

  std::vector<Query> queries;
  {
    // The scope gives the connection back before the searches below take theirs.
    auto lease = check(db.lease());
    queries = query_mix(*lease, torrents);
  }
  if (!only_classes.empty()) {
    // Classes are compared by the part of their name before the first space. Without a space,
    // `find` returns npos and `substr` gives the whole name.
    std::erase_if(queries, [&](const Query& q) {
      return std::find(only_classes.begin(), only_classes.end(), q.klass.substr(0, q.klass.find(' '))) ==
             only_classes.end();
    });
  }
  // The set folds the same text, repeated for several sort orders and offsets, into one printed
  // entry.
  std::map<std::string, std::set<std::string>> texts;
  for (const auto& q : queries)
    texts[q.klass.substr(0, q.klass.find(' '))].insert(q.text + (q.category ? " [" + *q.category + "]" : ""));
  for (const auto& [klass, set] : texts) {
    std::string joined;
    for (const auto& t : set) joined += (joined.empty() ? "" : ", ") + ("\"" + t + "\"");
    std::printf("queries %-8s %s\n", klass.c_str(), joined.c_str());
  }

  // Warm the page cache and check that both engines agree before timing.
  std::size_t mismatches = 0;
  for (const auto& q : queries) {
    qb::SearchRequest request{20, q.offset, q.sort, std::nullopt};
    auto kw = check(qb::search_torrents(db, q.text, category_view(q.category), request));
    auto lease = check(db.lease());
    auto ref = check(qb::testing::reference_search(*lease, q.text, category_view(q.category), 20, q.offset, q.sort));
    // A mismatch does not stop the run: the timings are still printed, and the exit code reports
    // it at the end.
    if (kw != ref) ++mismatches;
  }
  std::printf("warm-up: %zu queries, %zu result mismatches\n", queries.size(), mismatches);

  std::map<std::string, Samples> samples;
  // Parallel to `queries`, entry i belonging to query i, so `queries` must not be reordered or
  // shortened from here on.
  std::vector<Samples> per_query(queries.size());
  for (unsigned round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const auto& q = queries[i];
      // The engine that runs second finds the pages the first one read in the connection's cache: each goes
      // first in every other round.
      double keyword = 0;
      double reference = 0;
      for (int turn = 0; turn < 2; ++turn) {
        auto start = Clock::now();
        // True when the keyword search has this turn. In round 0 it takes turn 0 and the reference
        // turn 1; in round 1 the comparison flips and the reference goes first.
        if ((turn == 0) == (round % 2 == 0)) {
          // A failed search may return early and would look like a fast one, so the run ends here
          // instead of recording it.
          if (run_keyword(db, q) == SIZE_MAX) fail(qb::Error("keyword search failed"));
          keyword = ms_since(start);
        } else {
          run_reference(db, q);
          reference = ms_since(start);
        }
      }
      // The same pair is stored twice, for the summary by class and for the per-query lines of
      // `--detail`.
      for (auto* s : {&samples[q.klass], &per_query[i]}) {
        s->keyword_ms.push_back(keyword);
        s->reference_ms.push_back(reference);
      }
    }
  }

  if (detail) {
    // Untimed: which way of answering each query took, from the statements it ran.
    thread_local std::vector<std::string> statements;
    // The hook is used as a listener: it notes the SQL text and returns an empty optional, so no
    // fault is asked for. Since `statements` is thread-local, the vector read below holds what ran
    // on this thread.
    db.set_statement_fault([](std::string_view sql) {
      statements.emplace_back(sql);
      return std::optional<int>();
    });
    std::printf("\n%-16s %-28s %-9s %4s | %9s %9s | %s\n", "class", "query", "sort", "cat", "keyword", "reference",
                "answered by");
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const auto& q = queries[i];
      // Cleared for each query, or the statements of earlier ones would count towards its answer.
      statements.clear();
      run_keyword(db, q);
      std::printf("%-16s %-28s %-9s %4s | %9.2f %9.2f | %s\n", q.klass.c_str(), ("\"" + q.text + "\"").c_str(),
                  q.sort.c_str(), q.category ? q.category->substr(0, 4).c_str() : "-",
                  percentile(per_query[i].keyword_ms, 50), percentile(per_query[i].reference_ms, 50),
                  std::string(qb::testing::answered_name(qb::testing::answered_by(statements))).c_str());
    }
    // Removed before the cancellation part, so that copying SQL text does not add to the times
    // measured there.
    db.set_statement_fault(nullptr);
  }

  std::printf("\n%-16s %5s | %28s | %28s | %s\n", "class", "n", "keyword p50 / p95 / p99 ms",
              "reference p50 / p95 / p99 ms", "ref/kw at p95");
  for (const auto& [klass, s] : samples) {
    double k95 = percentile(s.keyword_ms, 95), r95 = percentile(s.reference_ms, 95);
    // The last column is above 1 when the keyword search is faster: 30 ms for the reference
    // against 10 ms prints 3.0x. A keyword time of zero prints 0.0 and avoids the division.
    std::printf("%-16s %5zu | %8.2f %9.2f %9.2f | %8.2f %9.2f %9.2f | %7.1fx\n", klass.c_str(), s.keyword_ms.size(),
                percentile(s.keyword_ms, 50), k95, percentile(s.keyword_ms, 99), percentile(s.reference_ms, 50), r95,
                percentile(s.reference_ms, 99), k95 > 0 ? r95 / k95 : 0.0);
  }

  // Cancellation: the slowest searches of the mix, each cancelled at a random point of its usual run time.
  std::vector<std::pair<double, const Query*>> slowest;
  for (const auto& q : queries) {
    auto start = Clock::now();
    run_keyword(db, q);
    // The pointers lead into `queries`, which must therefore stay unchanged until the cancellation
    // loop is done.
    slowest.emplace_back(ms_since(start), &q);
  }
  std::sort(slowest.rbegin(), slowest.rend());
  slowest.resize(std::min<std::size_t>(slowest.size(), 40));
  // Seeded with the corpus seed, so the random fractions repeat from run to run, while the delays
  // still follow the measured times.
  std::mt19937_64 random(seed);
  std::vector<double> latency_ms;
  std::size_t finished_first = 0;
  // The samples go round the list: 200 samples over 40 searches cancel each one 5 times. The check
  // for an empty list also protects the modulo below.
  for (unsigned i = 0; i < cancel_samples && !slowest.empty(); ++i) {
    const auto& [usual_ms, q] = slowest[i % slowest.size()];
    // The delay ends at 90% of the usual time, so that the flag tends to arrive while the search
    // still runs: a 50 ms search is cancelled after 0 to 45 ms. The 0.1 ms floor keeps the range
    // from being empty.
    std::uniform_real_distribution<double> at(0.0, std::max(0.1, usual_ms * 0.9));
    qb::CancelFlag flag;
    Clock::time_point returned;
    std::size_t result = 0;
    // The worker writes `result` and `returned`, and this thread reads them only after `join`, so
    // they need no lock.
    std::thread worker([&, q = q] {
      result = run_keyword(db, *q, flag);
      returned = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(at(random)));
    // Taken before the call, so the latency includes the time `cancel` itself needs.
    auto cancelled = Clock::now();
    flag.cancel();
    worker.join();
    // The search completed in spite of the flag. It says nothing about the time to stop, so it is
    // counted apart and leaves no latency sample.
    if (result != SIZE_MAX) {
      ++finished_first;
      continue;
    }
    latency_ms.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(returned - cancelled).count()));
  }
  std::printf("\ncancellation: %zu searches cancelled while running (%zu finished first), slowest query %.1f ms\n",
              latency_ms.size(), finished_first, slowest.empty() ? 0.0 : slowest.front().first);
  std::printf("return after cancel p50 / p95 / p99 ms: %.2f / %.2f / %.2f\n", percentile(latency_ms, 50),
              percentile(latency_ms, 95), percentile(latency_ms, 99));

  // A database named by the caller stays for the next run. For a temporary one, the side files of
  // WAL mode go as well.
  if (temporary) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database + suffix);
  }
  return mismatches == 0 ? 0 : 1;
}
