#pragma once

// What the search benchmarks share: failing on an error, timing, percentiles, the query classes drawn from
// the corpus's full-text vocabulary, and the corpus database they reuse between runs.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"
#include "db/connection.hpp"
#include "db/database.hpp"

namespace qb::bench {

using Clock = std::chrono::steady_clock;

// Prints "Error: <report>" and ends the process with status 1.
[[noreturn]] void fail(const Error& error);

template <class T>
T check(Result<T> result) {
  if (!result) fail(result.error());
  return std::move(result).value();
}
void check(Status status);

double ms_since(Clock::time_point start);

// The nearest-rank percentile `p` (0-100) of `values`; 0 for none.
double percentile(std::vector<double> values, double p);
// The upper median of `values`; 0 for none.
double median(std::vector<double> values);

struct Query {
  std::string klass;  // "<class> off=<offset>"
  std::string text;
  std::optional<std::string> category;
  std::string sort;
  std::uint64_t offset;
};

std::optional<std::string_view> category_view(const std::optional<std::string>& category);

struct Term {
  std::string term;
  std::int64_t docs;
};

// Terms of the full-text index with their document counts, most frequent first.
std::vector<Term> vocabulary(Connection& connection);

// Which terms `pick` takes: only ASCII letters and digits, or that only for terms of three or more characters.
enum class WordChars { ascii_only, ascii_when_long };

// Up to `n` terms of `min_chars` to `max_chars` characters with a document count in [lo, hi], no category
// name, spread over the range.
std::vector<std::string> pick(const std::vector<Term>& terms, std::size_t min_chars, std::size_t max_chars,
                              std::int64_t lo, std::int64_t hi, std::size_t n, WordChars chars);

// Query texts by class name, each with an optional category filter.
using QueryClasses = std::map<std::string, std::vector<std::pair<std::string, std::optional<std::string>>>>;

// Every text of every class with every sort order, at offsets 0 and 1000.
std::vector<Query> expand_queries(const QueryClasses& classes);

// Opens the database at `path` holding the corpus torrents [0, torrents) of `seed`: reused when a benchmark made it
// for the same corpus, else filled anew (with the files `path` + each of `derived_suffixes` removed). A file a
// benchmark did not make is never replaced: that fails.
Database open_corpus_database(const std::string& path, std::uint64_t seed, std::uint64_t torrents, unsigned threads,
                              std::uint32_t cache_mib, const std::vector<std::string>& derived_suffixes = {});

}  // namespace qb::bench
