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

#include "corpus_database.hpp"
#include "db/category.hpp"
#include "db/database.hpp"
#include "keyword_reference.hpp"
#include "search/search_torrents.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qb::Result;

struct Query {
  std::string klass;
  std::string text;
  std::optional<std::string> category;
  std::string sort;
  std::uint64_t offset;
};

struct Samples {
  std::vector<double> keyword_ms;
  std::vector<double> reference_ms;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void fail(const qb::Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.report().c_str());
  std::exit(1);
}

template <class T>
T check(Result<T> result) {
  if (!result) fail(result.error());
  return std::move(result).value();
}

void check(qb::Status status) {
  if (!status) fail(status.error());
}

struct Term {
  std::string term;
  std::int64_t docs;
};

bool is_category_name(const std::string& term) { return qb::find_category(term).has_value(); }

// Terms of the full-text index with their document counts, most frequent first.
std::vector<Term> vocabulary(qb::Connection& connection) {
  check(connection.execute(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.bench_vocab USING fts5vocab(main, torrent_fts, row)"));
  auto read = check(connection.prepare("SELECT term, doc FROM temp.bench_vocab ORDER BY doc DESC, term"));
  std::vector<Term> terms;
  while (check(read.step())) terms.push_back({std::string(read.column_text(0)), read.column_int64(1)});
  return terms;
}

std::size_t chars(const std::string& text) { return qb::utf8_char_count(text); }

// Up to `n` terms of at least `min_chars` characters with a document count in [lo, hi], spread over the range.
std::vector<std::string> pick(const std::vector<Term>& terms, std::size_t min_chars, std::size_t max_chars,
                              std::int64_t lo, std::int64_t hi, std::size_t n) {
  std::vector<std::string> in_range;
  for (const auto& t : terms) {
    if (t.docs < lo || t.docs > hi || chars(t.term) < min_chars || chars(t.term) > max_chars) continue;
    if (is_category_name(t.term)) continue;
    bool ascii_word =
        std::all_of(t.term.begin(), t.term.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    if (!ascii_word && min_chars >= 3) continue;
    in_range.push_back(t.term);
  }
  std::vector<std::string> picked;
  if (in_range.empty()) return picked;
  for (std::size_t i = 0; i < n && i < in_range.size(); ++i) {
    picked.push_back(in_range[i * in_range.size() / std::min(n, in_range.size())]);
  }
  return picked;
}

// Three-letter prefixes shared by the most distinct terms: each expands to many terms in the index.
std::vector<std::string> prefix_heavy(const std::vector<Term>& terms, std::size_t n) {
  std::map<std::string, std::int64_t> spread;
  for (const auto& t : terms) {
    if (t.term.size() < 4 || !std::all_of(t.term.begin(), t.term.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      continue;
    }
    ++spread[t.term.substr(0, 3)];
  }
  std::vector<std::pair<std::int64_t, std::string>> ranked;
  for (const auto& [prefix, count] : spread) ranked.emplace_back(count, prefix);
  std::sort(ranked.rbegin(), ranked.rend());
  std::vector<std::string> picked;
  for (const auto& [count, prefix] : ranked) {
    if (picked.size() == n) break;
    picked.push_back(prefix);
  }
  return picked;
}

std::vector<Query> query_mix(qb::Connection& connection, std::uint64_t torrents) {
  const auto terms = vocabulary(connection);
  const double scale = static_cast<double>(torrents) / 1e6;
  auto scaled = [&](double docs) { return static_cast<std::int64_t>(std::max(1.0, docs * scale)); };

  const auto common = pick(terms, 3, 64, scaled(100000), INT64_MAX, 4);
  const auto medium = pick(terms, 3, 64, scaled(2000), scaled(20000), 4);
  const auto rare = pick(terms, 4, 64, scaled(20), scaled(200), 4);
  const auto shorts = pick(terms, 1, 2, scaled(20000), INT64_MAX, 4);
  const auto prefixes = prefix_heavy(terms, 4);

  std::map<std::string, std::vector<std::pair<std::string, std::optional<std::string>>>> classes;
  for (const auto& w : common) classes["common"].push_back({w, std::nullopt});
  for (const auto& w : medium) classes["medium"].push_back({w, std::nullopt});
  for (const auto& w : rare) classes["rare"].push_back({w, std::nullopt});
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    const auto& s = shorts[i];
    if (i < common.size()) classes["mixed"].push_back({s + " " + common[i], std::nullopt});
    if (i < medium.size()) classes["mixed"].push_back({medium[i] + " " + s, std::nullopt});
    if (i < rare.size()) classes["mixed"].push_back({s + " " + rare[i], std::nullopt});
  }
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    classes["prefix"].push_back({prefixes[i], std::nullopt});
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
    if (!categories.empty())
      classes["category"].push_back({w, categories[std::min<std::size_t>(1, categories.size() - 1)]});
  }
  classes["browse"].push_back({"", std::nullopt});
  classes["browse"].push_back({"", "music"});

  std::vector<Query> queries;
  for (const auto& [klass, texts] : classes) {
    for (std::uint64_t offset : {0, 1000}) {
      for (const auto& [text, category] : texts) {
        for (const char* sort : {"seeders", "leechers", "time", "size", "name"}) {
          queries.push_back({fmt::format("{} off={}", klass, offset), text, category, sort, offset});
        }
      }
    }
  }
  return queries;
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::size_t run_keyword(const qb::Database& db, const Query& q, std::optional<qb::CancelFlag> flag = std::nullopt) {
  qb::SearchRequest request{20, q.offset, q.sort, std::move(flag)};
  auto rows = qb::search_torrents(db, q.text, view(q.category), request);
  if (!rows) return SIZE_MAX;
  return rows->size();
}

std::size_t run_reference(const qb::Database& db, const Query& q) {
  auto lease = check(db.lease());
  auto transaction = check(qb::Transaction::begin(*lease));
  auto rows = check(qb::testing::reference_search(*lease, q.text, view(q.category), 20, q.offset, q.sort));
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
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  bool temporary = database.empty();
  if (temporary)
    database = (std::filesystem::temp_directory_path() / fmt::format("qb-keyword-bench-{}.db", getpid())).string();

  // Only a database this benchmark made is reused or replaced; any other file is left alone.
  auto marker = fmt::format("{}:{}", seed, torrents);
  bool reuse = false;
  if (std::filesystem::exists(database)) {
    auto connection = check(qb::Connection::open(database, qb::OpenMode::read_only));
    auto read = connection->prepare("SELECT value FROM bench_corpus");
    if (!read)
      fail(qb::Error(fmt::format("{} is not a database made by this benchmark; choose another path", database)));
    reuse = check(read->step()) && read->column_text(0) == marker;
  }
  if (!reuse) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database + suffix);
  }
  auto db = check(qb::open_database(database, cache_mib));
  if (!reuse) {
    auto started = Clock::now();
    auto lease = check(db.lease());
    check(qb::load_corpus(*lease, seed, torrents, threads));
    check(lease->execute("CREATE TABLE bench_corpus(value TEXT)"));
    auto mark = check(lease->prepare("INSERT INTO bench_corpus VALUES(?1)"));
    mark.bind_text(1, marker);
    check(mark.run());
    check(lease->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    std::printf("corpus: %llu torrents loaded in %.1f s\n", static_cast<unsigned long long>(torrents),
                ms_since(started) / 1000);
  } else {
    std::printf("corpus: %llu torrents reused from %s\n", static_cast<unsigned long long>(torrents), database.c_str());
  }

  std::vector<Query> queries;
  {
    auto lease = check(db.lease());
    queries = query_mix(*lease, torrents);
  }
  if (!only_classes.empty()) {
    std::erase_if(queries, [&](const Query& q) {
      return std::find(only_classes.begin(), only_classes.end(), q.klass.substr(0, q.klass.find(' '))) ==
             only_classes.end();
    });
  }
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
    auto kw = check(qb::search_torrents(db, q.text, view(q.category), request));
    auto lease = check(db.lease());
    auto ref = check(qb::testing::reference_search(*lease, q.text, view(q.category), 20, q.offset, q.sort));
    if (kw != ref) ++mismatches;
  }
  std::printf("warm-up: %zu queries, %zu result mismatches\n", queries.size(), mismatches);

  std::map<std::string, Samples> samples;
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
        if ((turn == 0) == (round % 2 == 0)) {
          if (run_keyword(db, q) == SIZE_MAX) fail(qb::Error("keyword search failed"));
          keyword = ms_since(start);
        } else {
          run_reference(db, q);
          reference = ms_since(start);
        }
      }
      for (auto* s : {&samples[q.klass], &per_query[i]}) {
        s->keyword_ms.push_back(keyword);
        s->reference_ms.push_back(reference);
      }
    }
  }

  if (detail) {
    // Untimed: which way of answering each query took, from the statements it ran.
    thread_local std::vector<std::string> statements;
    db.set_statement_fault([](std::string_view sql) {
      statements.emplace_back(sql);
      return std::optional<int>();
    });
    std::printf("\n%-16s %-28s %-9s %4s | %9s %9s | %s\n", "class", "query", "sort", "cat", "keyword", "reference",
                "answered by");
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const auto& q = queries[i];
      statements.clear();
      run_keyword(db, q);
      std::printf("%-16s %-28s %-9s %4s | %9.2f %9.2f | %s\n", q.klass.c_str(), ("\"" + q.text + "\"").c_str(),
                  q.sort.c_str(), q.category ? q.category->substr(0, 4).c_str() : "-",
                  percentile(per_query[i].keyword_ms, 50), percentile(per_query[i].reference_ms, 50),
                  std::string(qb::testing::answered_name(qb::testing::answered_by(statements))).c_str());
    }
    db.set_statement_fault(nullptr);
  }

  std::printf("\n%-16s %5s | %28s | %28s | %s\n", "class", "n", "keyword p50 / p95 / p99 ms",
              "reference p50 / p95 / p99 ms", "ref/kw at p95");
  for (const auto& [klass, s] : samples) {
    double k95 = percentile(s.keyword_ms, 95), r95 = percentile(s.reference_ms, 95);
    std::printf("%-16s %5zu | %8.2f %9.2f %9.2f | %8.2f %9.2f %9.2f | %7.1fx\n", klass.c_str(), s.keyword_ms.size(),
                percentile(s.keyword_ms, 50), k95, percentile(s.keyword_ms, 99), percentile(s.reference_ms, 50), r95,
                percentile(s.reference_ms, 99), k95 > 0 ? r95 / k95 : 0.0);
  }

  // Cancellation: the slowest searches of the mix, each cancelled at a random point of its usual run time.
  std::vector<std::pair<double, const Query*>> slowest;
  for (const auto& q : queries) {
    auto start = Clock::now();
    run_keyword(db, q);
    slowest.emplace_back(ms_since(start), &q);
  }
  std::sort(slowest.rbegin(), slowest.rend());
  slowest.resize(std::min<std::size_t>(slowest.size(), 40));
  std::mt19937_64 random(seed);
  std::vector<double> latency_ms;
  std::size_t finished_first = 0;
  for (unsigned i = 0; i < cancel_samples && !slowest.empty(); ++i) {
    const auto& [usual_ms, q] = slowest[i % slowest.size()];
    std::uniform_real_distribution<double> at(0.0, std::max(0.1, usual_ms * 0.9));
    qb::CancelFlag flag;
    Clock::time_point returned;
    std::size_t result = 0;
    std::thread worker([&, q = q] {
      result = run_keyword(db, *q, flag);
      returned = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(at(random)));
    auto cancelled = Clock::now();
    flag.cancel();
    worker.join();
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

  if (temporary) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database + suffix);
  }
  return mismatches == 0 ? 0 : 1;
}
