// qb-bench-upsert: throughput of the torrent upsert into a database that already holds many torrents.
//
//   qb-bench-upsert                       # 1,000,000 pre-filled torrents, cached under the system temp dir
//   qb-bench-upsert --rows 100000 --upserts 5000
//
// Three cases on copies of the same pre-filled database (WAL, full-text triggers on):
//   floor      the same rows as the one-writer case, written by plain INSERTs, one transaction per torrent
//   1 writer   upsert_torrent, one call after the other
//   N writers  upsert_torrent from N threads sharing one Database (fresh records, same database)
// The goal is one writer at 40% of the floor or better, and no "database is locked" failure.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "bench_records.hpp"
#include "common/timestamp.hpp"
#include "db/database.hpp"
#include "db/ingest.hpp"
#include "prefill.hpp"

namespace qb::bench {
namespace {

using Clock = std::chrono::steady_clock;

// User plus system time of all threads in the process, so the difference between two calls also
// covers the writer threads of a case.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The defaults are repeated by hand in the help texts in `main`; change both together. `dir`
// receives the two working copies, while `cache` names the pre-filled file they are copied from.
struct Options {
  std::uint64_t rows = 1000000;
  std::uint64_t upserts = 20000;
  unsigned writers = 8;
  std::uint64_t seed = 1;
  std::uint32_t cache_size_mib = 16;
  unsigned threads = 4;
  std::filesystem::path dir;
  std::filesystem::path cache;
};

// Outcome of one case. In the upsert cases a failed call adds to `micros` but not to `done`, so
// the latencies can outnumber the rows that `rate` counts.
struct CaseResult {
  std::uint64_t done = 0;
  std::uint64_t locked = 0;  // failures with SQLite's "database is locked"
  std::uint64_t failed = 0;  // any other failure
  std::string first_failure;
  double seconds = 0;
  double cpu_seconds = 0;      // user and system time of the whole process during the case
  std::vector<double> micros;  // latency of each call

  double rate() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
};

// Needs `sorted` in ascending order, and takes p as a fraction from 0 to 1 rather than as 0 to
// 100.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Rounds to the nearest index: 20,000 values at p 0.99 give 19799.01 + 0.5, cut to index 19799.
  auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void print_case(const char* label, CaseResult& result) {
  // Sorts the caller's result in place. The percentiles and the maximum, read from the last
  // element, depend on it, and the order of the calls is lost afterwards.
  std::sort(result.micros.begin(), result.micros.end());
  std::printf("%-30s %8.0f /s  %7llu in %6.2f s (cpu %6.2f s)  latency us p50 %6.0f p95 %6.0f p99 %6.0f max %7.0f\n",
              label, result.rate(), static_cast<unsigned long long>(result.done), result.seconds, result.cpu_seconds,
              percentile(result.micros, 0.50), percentile(result.micros, 0.95), percentile(result.micros, 0.99),
              result.micros.empty() ? 0.0 : result.micros.back());
  if (result.locked + result.failed > 0) {
    std::printf("%-30s %llu \"database is locked\" failures, %llu other failures; first: %s\n", "",
                static_cast<unsigned long long>(result.locked), static_cast<unsigned long long>(result.failed),
                result.first_failure.c_str());
  }
}

// DHT-like records: corpus torrents after the pre-filled ones, so every hash is new; torrents known only by
// their magnet (no files) are skipped, as the fetcher never hands those over.
std::vector<IngestRecord> make_records(const Options& options, std::uint64_t& next_index, std::uint64_t count) {
  std::vector<IngestRecord> records;
  records.reserve(count);
  while (records.size() < count) {
    // The caller's counter also moves past skipped torrents, so a second call with the same
    // counter goes on with corpus entries not used yet.
    CorpusTorrent torrent = generate_torrent(options.seed, next_index++);
    if (torrent.files.empty()) continue;
    records.push_back(dht_record(torrent));
  }
  return records;
}

void describe_records(const std::vector<IngestRecord>& records) {
  std::vector<std::size_t> counts;
  std::uint64_t total = 0;
  for (const auto& record : records) {
    counts.push_back(record.files.size());
    total += record.files.size();
  }
  // The indexing below needs at least one record, which the lower limit of 100 on --upserts
  // ensures. For 20,000 records the p99 is index 19800.
  std::sort(counts.begin(), counts.end());
  std::printf("records: %zu per case, files per torrent min %zu median %zu mean %.1f p99 %zu max %zu\n", records.size(),
              counts.front(), counts[counts.size() / 2],
              static_cast<double>(total) / static_cast<double>(counts.size()), counts[counts.size() * 99 / 100],
              counts.back());
}

Status copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  // A log left by an earlier run belongs to the file about to be overwritten and must not sit
  // beside the new copy. Only the main file is copied, so content still in a -wal of the source
  // would not come along.
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(to.string() + suffix, ec);
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Error::os(ec.value()).context("failed to copy " + from.string() + " to " + to.string());
  // Otherwise the first checkpoint of a case would pay for writing out the whole copy.
  int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Saved first because close may overwrite errno.
    int error = errno;
    if (fd >= 0) ::close(fd);
    return Error::os(error).context("failed to flush " + to.string());
  }
  ::close(fd);
  return {};
}

// Errors are dropped on purpose of the shared `ec`: a side file that does not exist, or one that
// cannot be deleted, does not end the benchmark.
void remove_database(const std::filesystem::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ec);
}

// Sorts failures by the text of the report, so the locked count depends on SQLite's wording
// staying in it. Only the first report is kept, whichever kind it is.
void note_failure(CaseResult& result, const Error& error) {
  if (error.report().find("database is locked") != std::string::npos) {
    ++result.locked;
  } else {
    ++result.failed;
  }
  if (result.first_failure.empty()) result.first_failure = error.report();
}

// Times plain inserts on a single connection. Unlike the upsert cases, the first error ends the
// case and is returned, so a returned result has every row done.
Result<CaseResult> run_floor(const std::filesystem::path& path, const Options& options,
                             const std::vector<StoredTorrent>& rows) {
  Database database = QB_TRY(open_database(path, options.cache_size_mib));
  PooledConnection lease = QB_TRY(database.lease());
  // Prepared once before the clock starts, so statement preparation is not part of the floor.
  // Locals are destroyed in reverse order, which ends the writer before the lease and the database
  // it works on.
  TorrentWriter writer = QB_TRY(TorrentWriter::prepare(*lease));
  CaseResult result;
  result.micros.reserve(rows.size());
  auto started = Clock::now();
  double cpu_started = process_cpu_seconds();
  for (const auto& row : rows) {
    auto begun = Clock::now();
    // An immediate transaction takes the write lock at its start. The latency of a row runs from
    // here through the commit.
    Transaction transaction = QB_TRY(Transaction::begin(*lease, TransactionKind::immediate));
    QB_TRY(writer.insert(row));
    QB_TRY(transaction.commit());
    result.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
    ++result.done;
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  result.cpu_seconds = process_cpu_seconds() - cpu_started;
  return result;
}

// Takes the records by value because each one is moved into its upsert. A failure is counted and
// the loop goes on, so one bad call does not hide the rest.
CaseResult run_one_writer(const Database& database, std::vector<IngestRecord> records) {
  CaseResult result;
  result.micros.reserve(records.size());
  auto started = Clock::now();
  double cpu_started = process_cpu_seconds();
  for (auto& record : records) {
    auto begun = Clock::now();
    auto outcome = upsert_torrent(database, std::move(record));
    // Recorded before the outcome is looked at, so failed calls, including any time they spent
    // waiting, show up in the percentiles.
    result.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
    if (outcome) {
      ++result.done;
    } else {
      note_failure(result, outcome.error());
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  result.cpu_seconds = process_cpu_seconds() - cpu_started;
  return result;
}

// Spreads the records over the threads through a shared counter instead of fixed shares, so a slow
// thread simply takes fewer of them.
CaseResult run_writers(const Database& database, std::vector<IngestRecord> records, unsigned writers) {
  std::atomic<std::size_t> next{0};
  // Sized once before the threads start, so the references they hold stay valid. Each thread
  // writes only its own element and needs no lock.
  std::vector<CaseResult> parts(writers);
  auto started = Clock::now();
  double cpu_started = process_cpu_seconds();
  {
    // The jthreads join when this block ends. Only then is the time taken and are the parts read,
    // so both cover all the work; starting the threads is timed too.
    std::vector<std::jthread> threads;
    for (unsigned w = 0; w < writers; ++w) {
      // `w` is captured by value because the loop changes it while threads are already running;
      // everything else is shared by reference.
      threads.emplace_back([&, w] {
        CaseResult& part = parts[w];
        // Each fetch hands out an index once, so no record is moved twice. A thread stops at its
        // first index past the end, which leaves the counter above the record count.
        for (std::size_t i = next++; i < records.size(); i = next++) {
          auto begun = Clock::now();
          auto outcome = upsert_torrent(database, std::move(records[i]));
          part.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
          if (outcome) {
            ++part.done;
          } else {
            note_failure(part, outcome.error());
          }
        }
      });
    }
  }
  CaseResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  result.cpu_seconds = process_cpu_seconds() - cpu_started;
  for (auto& part : parts) {
    result.done += part.done;
    result.locked += part.locked;
    result.failed += part.failed;
    // Keeps the failure of the lowest-numbered writer that had one, which need not be the earliest
    // in time.
    if (result.first_failure.empty()) result.first_failure = part.first_failure;
    result.micros.insert(result.micros.end(), part.micros.begin(), part.micros.end());
  }
  return result;
}

// Runs the steps in a fixed order: pre-fill, records, copies, floor, one writer, many writers,
// summary. An early error return leaves the working copies in place, and the next run overwrites
// them.
Status run(const Options& options) {
  std::printf("pre-filled database: %llu torrents (seed %llu) at %s\n", static_cast<unsigned long long>(options.rows),
              static_cast<unsigned long long>(options.seed), options.cache.c_str());
  std::fflush(stdout);
  PrefillReport prefill = QB_TRY(ensure_prefilled({options.cache, options.rows, options.seed, options.threads}));
  if (prefill.reused) {
    std::printf("  reused the cached file, %.2f GiB\n", static_cast<double>(prefill.bytes) / (1 << 30));
  } else {
    std::printf("  built in %.1f s: %llu file rows, %.2f GiB\n", prefill.seconds,
                static_cast<unsigned long long>(prefill.files), static_cast<double>(prefill.bytes) / (1 << 30));
  }

  // The pre-fill holds corpus indexes 0 to rows-1, so the first unused one is `rows` itself.
  std::uint64_t next_index = options.rows;
  std::vector<IngestRecord> single = make_records(options, next_index, options.upserts);
  // Continues from the counter the first batch left behind. Both batches go into the same
  // database, and overlapping ones would make the second case update torrents instead of adding
  // them.
  std::vector<IngestRecord> shared = make_records(options, next_index, options.upserts);
  describe_records(single);
  // The floor writes what the upsert would store; cleaning and classifying are left out of its time.
  std::string now = format_timestamp(now_utc(), UtcSuffix::zero_offset);
  std::vector<StoredTorrent> floor_rows;
  floor_rows.reserve(single.size());
  // Must happen before `single` is moved into the one-writer case below. All rows share the one
  // timestamp taken above.
  for (const auto& record : single) floor_rows.push_back(stored_torrent(record, now));

  std::filesystem::path upsert_path = options.dir / "upsert.db";
  std::filesystem::path floor_path = options.dir / "floor.db";
  auto copy_started = Clock::now();
  // The floor needs a copy of its own because it stores the same torrents as the one-writer case.
  QB_TRY(copy_database(options.cache, floor_path));
  QB_TRY(copy_database(options.cache, upsert_path));
  std::printf("copied the database twice in %.1f s\n\n",
              std::chrono::duration<double>(Clock::now() - copy_started).count());
  std::fflush(stdout);

  CaseResult floor = QB_TRY(run_floor(floor_path, options, floor_rows));
  print_case("floor (INSERT, 1 txn/torrent)", floor);
  std::fflush(stdout);
  remove_database(floor_path);

  CaseResult one;
  CaseResult many;
  {
    // The scope closes the database before its files are removed below.
    Database database = QB_TRY(open_database(upsert_path, options.cache_size_mib));
    one = run_one_writer(database, std::move(single));
    print_case("upsert, 1 writer", one);
    std::fflush(stdout);
    // Starts from a slightly larger database than the case before, as the rows of the single
    // writer are already in it.
    many = run_writers(database, std::move(shared), options.writers);
    print_case(fmt::format("upsert, {} writers", options.writers).c_str(), many);
  }
  remove_database(upsert_path);

  // With a floor of 5000 rows/s and 2500 upserts/s the ratio is 0.50, which meets the goal. The
  // verdict is only printed and does not change the exit status.
  double ratio = floor.rate() > 0 ? one.rate() / floor.rate() : 0;
  std::printf("\nratio 1 writer / floor: %.2f (goal 0.40 or more: %s)\n", ratio, ratio >= 0.40 ? "met" : "missed");
  // Checkpoint flushes dominate the wall time on slow disks; the CPU time shows the work of the code alone.
  if (one.cpu_seconds > 0 && floor.done > 0) {
    // Floor time over upsert time, so higher is better as in the ratio above: 0.2 ms against 0.4
    // ms per row gives 0.50. The lower bound of 1 avoids dividing by zero when no upsert
    // succeeded.
    double cpu_ratio = (floor.cpu_seconds / static_cast<double>(floor.done)) /
                       (one.cpu_seconds / static_cast<double>(std::max<std::uint64_t>(one.done, 1)));
    std::printf("ratio by CPU time per row: %.2f\n", cpu_ratio);
  }
  std::printf("\"database is locked\" failures with %u writers: %llu (goal 0)\n", options.writers,
              static_cast<unsigned long long>(many.locked));
  rusage usage{};
  // Linux reports ru_maxrss in KiB, hence the division by 1024 for MiB. It is a high-water mark
  // that never falls during the process.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory: %.0f MiB (the whole process, the pre-fill build included)\n",
              static_cast<double>(usage.ru_maxrss) / 1024);
  if (one.failed + one.locked + many.failed > 0) return Error("some upserts failed");
  return {};
}

}  // namespace
}  // namespace qb::bench

int main(int argc, char** argv) {
  CLI::App app{"Measures torrent upserts per second into a pre-filled database"};
  qb::bench::Options options;
  std::string dir = (std::filesystem::temp_directory_path() / "qb-bench-upsert").string();
  std::string cache;
  app.add_option("--rows", options.rows, "Torrents in the pre-filled database (default 1000000)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{100000000}));
  app.add_option("--upserts", options.upserts, "Records written in each case (default 20000)")
      ->check(CLI::Range(std::uint64_t{100}, std::uint64_t{10000000}));
  // At least one writer is required, since with none no thread would take the records.
  app.add_option("--writers", options.writers, "Threads of the concurrent case (default 8)")
      ->check(CLI::Range(1u, 256u));
  app.add_option("--seed", options.seed, "Corpus seed (default 1)");
  app.add_option("--cache-size-mib", options.cache_size_mib, "Page cache per connection in MiB (default 16)")
      ->check(CLI::Range(1u, 1024u));
  app.add_option("--threads", options.threads, "Corpus generating threads for the pre-fill (default 4)")
      ->check(CLI::Range(1u, 64u));
  app.add_option("--dir", dir, "Directory of the working copies (default: <temp>/qb-bench-upsert)");
  app.add_option("--prefill-cache", cache,
                 "The pre-filled database, built when missing or different (default: <dir>/prefill-<seed>-<rows>.db)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError, with exit code 0. Real argument errors end
    // with 2, which keeps them apart from the 1 of a failed run.
    return app.exit(e) == 0 ? 0 : 2;
  }
  options.dir = dir;
  // Seed and row count are part of the default name, such as prefill-1-1000000.db, so different
  // corpora are cached side by side. It builds on `options.dir`, which must be set first.
  options.cache = cache.empty() ? options.dir / fmt::format("prefill-{}-{}.db", options.seed, options.rows)
                                : std::filesystem::path(cache);
  std::error_code ec;
  // A directory that already exists is no error here, so repeated runs pass.
  std::filesystem::create_directories(options.dir, ec);
  if (ec) {
    std::fprintf(stderr, "Error: failed to create %s\nCaused by:\n    0: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  qb::Status status = qb::bench::run(options);
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().report().c_str());
    return 1;
  }
  return 0;
}
