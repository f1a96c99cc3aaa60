/*
 * Times a fixed list of searches against the in-memory index and against SQLite's keyword search,
 * and checks that both give the same page. `benchmark_search` validates the options, opens a
 * read-only connection and hands it to `run`, which obtains the index and measures the whole list
 * once per round. One read transaction spans the index preparation and the queries, so SQLite's
 * answers cannot shift between rounds. `summarize_benchmark` then turns the measurements into
 * totals, percentiles and a median speedup.
 */
#include "search/benchmark.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/log.hpp"
#include "db/connection.hpp"
#include "db/keyword_search.hpp"
#include "db/torrent_summary.hpp"
#include "search/lifecycle.hpp"
#include "search/query.hpp"
#include "search/store_file.hpp"

namespace qb {

namespace {

using Clock = std::chrono::steady_clock;

struct BenchmarkQuery {
  std::string_view q;
  std::string_view sort;
  std::optional<std::string_view> category;
  std::uint64_t offset;
};

// Page size given to both engines; with different limits their pages could not be compared.
constexpr std::uint64_t benchmark_limit = 26;

// The array length is fixed in the header, so a new query means raising `benchmark_query_count`
// too. A count above the number of rows still compiles and leaves blank searches at the end.
const std::array<BenchmarkQuery, benchmark_query_count> benchmark_queries{{
    {"", "seeders", std::nullopt, 0},
    {"", "time", "video", 0},
    {"", "name", std::nullopt, 10000},
    {"Ubuntu", "seeders", std::nullopt, 0},
    {"Ubuntu", "name", std::nullopt, 0},
    {"linux", "seeders", std::nullopt, 0},
    {"1080p", "seeders", "video", 0},
    {"Stone Bridge", "seeders", std::nullopt, 0},
    {"codexmissing938472", "seeders", std::nullopt, 0},
    {"devil's advocate", "seeders", std::nullopt, 0},
    {"devil's advocate", "name", std::nullopt, 25},
    {"it's a wonderful life", "seeders", std::nullopt, 0},
    {"a beautiful mind", "seeders", std::nullopt, 0},
    {"Tulip", "seeders", "video", 0},
    {"Tulip", "seeders", "xxx", 25},
    {"Tulip", "time", "video", 0},
    {"Tulip", "time", "xxx", 25},
    {"Tulip", "name", "video", 0},
    {"Tulip", "name", "xxx", 25},
    {"Tulip", "size", "video", 0},
    {"Tulip", "size", "xxx", 25},
    {"Tulip", "leechers", "video", 0},
    {"Tulip", "leechers", "xxx", 25},
}};

// The log's forms of the optional verdict and error: "none" when absent, the error text quoted.
std::string verdict_text(const std::optional<bool>& equivalent) {
  return equivalent ? (*equivalent ? "true" : "false") : "none";
}
std::string error_text(const std::optional<std::string>& error) {
  return error ? fmt::format("{:?}", *error) : std::string("none");
}

// Both engines' pages as the API writes them: equal arrays mean the same rows in the same order.
Json summaries_json(const std::vector<TorrentSummary>& summaries) {
  Json out = Json::array();
  for (const auto& summary : summaries) out.push_back(torrent_summary_json(summary));
  return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Nearest-rank percentile: the rank is 95% of n rounded up, counted from one. For 46 values (95 *
// 46 + 99) / 100 gives 44, so the element at index 43 is taken. The vector comes by value because
// it is sorted here, which leaves the caller's order alone.
double p95_millis(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const std::size_t rank = (95 * n + 99) / 100;
  return values[rank == 0 ? 0 : rank - 1] * 1000.0;
}

Result<BenchmarkReport> run(Connection& connection, const std::filesystem::path& database_path,
                            std::uint32_t cache_size_mib, const BenchmarkOptions& options) {
  auto transaction = QB_TRY(Transaction::begin(connection));
  // Pinned before the index is loaded or made, so that its checks and the later queries on this
  // connection see one state of the database.
  QB_TRY(pin_read_snapshot(connection));
  const auto started = Clock::now();
  SearchIndex index;
  std::uint64_t index_bytes = 0;
  if (options.index_input) {
    if (options.snapshot_database) return Error("cached benchmark does not need another SQLite copy");
    index = QB_TRY(load_snapshot(*options.index_input));
    QB_TRY(check_cache_reuse(index, connection, options.immutable_source));
    index_bytes = index.index_bytes;
  } else {
    index = QB_TRY(copy_scratch_snapshot(database_path, connection, cache_size_mib, options.snapshot_database,
                                         options.index_output));
  }
  // Without an output path the size stays that of the loaded file, or 0 when no file is involved.
  if (options.index_output) index_bytes = QB_TRY(save_snapshot(index, *options.index_output));

  BenchmarkReport report;
  // The elapsed time also covers writing the index to `index_output`, since the clock is read
  // after the save.
  report.index = index_report(index, seconds_since(started), index_bytes);
  QB_INFO(log::db, "Native production benchmark index ready", {"index_report", index_report_debug(report.index)});

  for (std::uint64_t round = 0; round < options.rounds; ++round) {
    for (const auto& query : benchmark_queries) {
      BenchmarkMeasurement m;
      m.q = std::string(query.q);
      if (query.category) m.category = std::string(*query.category);
      m.sort = std::string(query.sort);
      m.offset = query.offset;
      m.round = round;

      auto native_started = Clock::now();
      auto native = QB_TRY(query_search_index(index, connection, query.q, query.category, query.sort, benchmark_limit,
                                              query.offset, std::nullopt));
      // An empty optional means the index cannot answer the query by itself, so the run ends
      // rather than time a different path.
      if (!native) return Error("benchmark query unexpectedly requires positional FTS fallback");
      m.native_seconds = seconds_since(native_started);
      m.native_rows = native->size();

      const auto sqlite_started = Clock::now();
      // The deadline counts from the same instant as the measured time, so the two can be compared
      // directly.
      auto sqlite = keyword_search(connection, query.q, query.category, benchmark_limit, query.offset, query.sort,
                                   QueryDeadline{sqlite_started, options.sqlite_timeout});
      m.sqlite_seconds = seconds_since(sqlite_started);
      // A progress handler left over from this search's deadline could interrupt later statements
      // on this connection, among them those of the next index query.
      connection.clear_progress_handler();
      // Autocommit being on means that the read transaction has ended. Later queries could then
      // see newer data than the index holds.
      if (connection.autocommit()) {
        return Error("SQLite interrupted the benchmark read transaction; stop to preserve snapshot consistency");
      }
      // A SQLite failure is recorded and the run goes on, whereas a failed index search has
      // already ended it. `equivalent` stays empty in that case, which keeps the query out of the
      // completed comparisons.
      if (sqlite) {
        m.equivalent = summaries_json(*native) == summaries_json(*sqlite);
      } else {
        m.sqlite_error = sqlite.error().message();
      }
      if (m.category) {
        QB_INFO(log::db, "Native versus SQLite search", {"query", m.q}, {"category", *m.category}, {"sort", m.sort},
                {"offset", m.offset}, {"round", m.round}, {"native_seconds", m.native_seconds},
                {"sqlite_seconds", m.sqlite_seconds}, {"equivalent", verdict_text(m.equivalent)},
                {"sqlite_error", error_text(m.sqlite_error)});
      } else {
        QB_INFO(log::db, "Native versus SQLite search", {"query", m.q}, {"sort", m.sort}, {"offset", m.offset},
                {"round", m.round}, {"native_seconds", m.native_seconds}, {"sqlite_seconds", m.sqlite_seconds},
                {"equivalent", verdict_text(m.equivalent)}, {"sqlite_error", error_text(m.sqlite_error)});
      }
      report.measurements.push_back(std::move(m));
    }
  }
  summarize_benchmark(report);
  return report;
}

}  // namespace

// Each total is reset or overwritten, so this can run again on the same report after measurements
// were added.
void summarize_benchmark(BenchmarkReport& report) {
  std::vector<double> native, sqlite, ratios;
  report.mismatches = report.completed_comparisons = report.sqlite_timeouts = 0;
  for (const auto& m : report.measurements) {
    if (m.equivalent) {
      ++report.completed_comparisons;
      if (!*m.equivalent) ++report.mismatches;
      // Only matching answers yield a ratio, so timeouts and mismatches do not affect the speedup.
      // The floor of one nanosecond avoids a division by zero.
      if (*m.equivalent) ratios.push_back(m.sqlite_seconds / std::max(m.native_seconds, 0.000000001));
    }
    // Timeouts are recognized by the exact error text; context added to that error would drop them
    // from this count.
    if (m.sqlite_error && *m.sqlite_error == "interrupted") ++report.sqlite_timeouts;
    // Failed SQLite searches add their time as well, so timeouts weigh on the SQLite percentile.
    native.push_back(m.native_seconds);
    sqlite.push_back(m.sqlite_seconds);
  }
  report.native_p95_millis = p95_millis(native);
  report.sqlite_p95_millis = p95_millis(sqlite);
  if (ratios.empty()) {
    report.median_speedup.reset();
  } else {
    std::sort(ratios.begin(), ratios.end());
    // An even count gives the upper of the two middle values: with 46 ratios this is index 23, the
    // 24th smallest.
    report.median_speedup = ratios[ratios.size() / 2];
  }
}

Result<BenchmarkReport> benchmark_search(const std::filesystem::path& database_path, std::uint32_t cache_size_mib,
                                         const BenchmarkOptions& options) {
  if (options.rounds < 1 || options.rounds > 20) return Error("benchmark rounds must be 1..=20");
  // Zero is the default of this option, so a caller has to choose a timeout.
  if (options.sqlite_timeout.count() == 0) return Error("SQLite benchmark timeout must be nonzero");
  if (options.snapshot_database) QB_TRY(check_search_output_path(database_path, *options.snapshot_database));
  // The store file must not be renamed over the live database either.
  if (options.index_output) QB_TRY(check_search_output_path(database_path, *options.index_output));
  auto connection = QB_TRY(Connection::open(database_path, OpenMode::read_only));
  QB_TRY(connection->set_busy_timeout(5000));
  QB_TRY(set_bulk_read_pragmas(*connection, cache_size_mib));
  // The result is kept instead of passed through `QB_TRY`, so that the rollback below also happens
  // when the run failed.
  auto report = run(*connection, database_path, cache_size_mib, options);
  rollback_if_open(*connection);
  return report;
}

}  // namespace qb
