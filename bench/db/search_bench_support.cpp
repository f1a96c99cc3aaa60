/*
 * Prepares the queries of the search benchmarks and the database they run against. The corpus
 * database is reused when its stored marker matches and refilled otherwise; its full-text terms
 * are then read with their document counts, narrowed to words in a frequency band, and multiplied
 * by offset and sort order. Errors do not travel upward: a failed result is printed and ends the
 * process, so callers only ever hold successful values.
 */
#include "search_bench_support.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "corpus_database.hpp"
#include "db/category.hpp"
#include "db/split_words.hpp"

namespace qb::bench {

void fail(const Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.report().c_str());
  std::exit(1);
}

void check(Status status) {
  if (!status) fail(status.error());
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For 10 values and p 95 the rank is ceil(9.5) = 10, the largest value. At p 0 the rank is 0,
  // which the clamp raises to 1 so that the index below cannot wrap.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::optional<std::string_view> category_view(const std::optional<std::string>& category) {
  if (!category) return std::nullopt;
  return std::string_view(*category);
}

std::vector<Term> vocabulary(Connection& connection) {
  // The table lives in the temp schema, so the corpus file stays unchanged, and IF NOT EXISTS lets
  // the same connection ask again.
  check(connection.execute(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.bench_vocab USING fts5vocab(main, torrent_fts, row)"));
  // Ordering ties by term keeps the list, and so the words `pick` takes from it, the same from run
  // to run.
  auto read = check(connection.prepare("SELECT term, doc FROM temp.bench_vocab ORDER BY doc DESC, term"));
  std::vector<Term> terms;
  while (check(read.step())) terms.push_back({std::string(read.column_text(0)), read.column_int64(1)});
  return terms;
}

std::vector<std::string> pick(const std::vector<Term>& terms, std::size_t min_chars, std::size_t max_chars,
                              std::int64_t lo, std::int64_t hi, std::size_t n, WordChars chars) {
  std::vector<std::string> in_range;
  for (const auto& t : terms) {
    const auto length = utf8_char_count(t.term);
    if (t.docs < lo || t.docs > hi || length < min_chars || length > max_chars || find_category(t.term)) continue;
    const bool ascii_word =
        std::all_of(t.term.begin(), t.term.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    // The length test here looks at `min_chars`, not at the term: with ascii_when_long, a call
    // from 2 characters up keeps non-ASCII words, one from 3 up drops them.
    if (!ascii_word && (chars == WordChars::ascii_only || min_chars >= 3)) continue;
    in_range.push_back(t.term);
  }
  std::vector<std::string> picked;
  for (std::size_t i = 0; i < n && i < in_range.size(); ++i) {
    // Evenly spaced indexes: 4 of 10 terms gives 0, 2, 5 and 7. When n exceeds the list, the
    // divisor is the list size and every term is taken once.
    picked.push_back(in_range[i * in_range.size() / std::min(n, in_range.size())]);
  }
  return picked;
}

std::vector<Query> expand_queries(const QueryClasses& classes) {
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

Database open_corpus_database(const std::string& path, std::uint64_t seed, std::uint64_t torrents, unsigned threads,
                              std::uint32_t cache_mib, const std::vector<std::string>& derived_suffixes) {
  const auto marker = fmt::format("{}:{}", seed, torrents);
  bool reuse = false;
  if (std::filesystem::exists(path)) {
    auto connection = check(Connection::open(path, OpenMode::read_only));
    // Preparing fails without a bench_corpus table, which ends the run before anything below can
    // delete the file.
    auto read = connection->prepare("SELECT value FROM bench_corpus");
    if (!read) fail(Error(fmt::format("{} is not a database made by a benchmark; choose another path", path)));
    reuse = check(read->step()) && read->column_text(0) == marker;
  }
  if (!reuse) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    for (const auto& suffix : derived_suffixes) std::filesystem::remove(path + suffix);
  }
  auto db = check(open_database(path, cache_mib));
  if (reuse) {
    std::printf("corpus: %llu torrents reused from %s\n", static_cast<unsigned long long>(torrents), path.c_str());
    return db;
  }
  auto started = Clock::now();
  {
    auto lease = check(db.lease());
    check(load_corpus(*lease, seed, torrents, threads));
    check(lease->execute("CREATE TABLE bench_corpus(value TEXT)"));
    // The marker goes in after the load has succeeded, so a partly filled file is never taken for
    // a finished one.
    auto mark = check(lease->prepare("INSERT INTO bench_corpus VALUES(?1)"));
    mark.bind_text(1, marker);
    check(mark.run());
    check(lease->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  std::printf("corpus: %llu torrents loaded in %.1f s\n", static_cast<unsigned long long>(torrents),
              ms_since(started) / 1000);
  return db;
}

}  // namespace qb::bench
