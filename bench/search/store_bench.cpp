// qb-store-bench: the in-memory search store against the keyword search on the generated corpus.
//
//   qb-store-bench --torrents 1000000 --database /tmp/store-1m.db
//
// Prints, on one corpus: the build (time, peak RSS and file size of a `build-search-index` child process), the
// load (time, RSS growth against estimated_memory_bytes), p50/p95 per query class through the store and through
// the keyword search on the same read transaction with the median speedup, the sync of 10,000 and 100,000
// pending changes (text and non-text; the time is how long a slot's lock would be held), search latency while
// another thread ingests 50 torrents per second, a fold of the whole corpus while another thread searches, and
// last `benchmark-search --rounds 1` through the executable. Between the load and the sync it times the same
// query classes on the store with a 10% overlay (a tenth of the rows changed in a transaction that is rolled
// back: new peer counts, then new peer counts and names) and prints their p95 beside the fresh store's and the
// keyword search's, the three timed in turn.
//
//   qb-store-bench --torrents 1000000 --database /tmp/store-1m.db --fold-memory
//
// Only the memory of a long-running server's folds: the RSS after loading the store into a slot, then four folds,
// each after a nineteenth of the rows got a new peer count, with the RSS after each fold and the peak RSS during it.

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "db/database.hpp"
#include "db/keyword_search.hpp"
#include "search/lifecycle.hpp"
#include "search/query.hpp"
#include "search/refresh.hpp"
#include "search/search_torrents.hpp"
#include "search/slot.hpp"
#include "search/status.hpp"
#include "search/store_file.hpp"
#include "search/sync.hpp"
#include "search_bench_support.hpp"

extern char** environ;

namespace {

using qb::bench::category_view;
using qb::bench::check;
using qb::bench::Clock;
using qb::bench::fail;
using qb::bench::median;
using qb::bench::ms_since;
using qb::bench::percentile;
using qb::bench::Query;
using qb::bench::WordChars;

std::uint64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// The process's peak RSS since the last reset_peak_rss (VmHWM), in bytes.
std::uint64_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576; }

// The query classes of the keyword search's benchmark: common, medium and rare words, short words alone and
// with long ones, three-letter prefixes, a category filter, browses; every sort, offsets 0 and 1000.
std::vector<Query> query_mix(qb::Connection& connection, std::uint64_t torrents) {
  const auto terms = qb::bench::vocabulary(connection);
  const double scale = static_cast<double>(torrents) / 1e6;
  auto scaled = [&](double docs) { return static_cast<std::int64_t>(std::max(1.0, docs * scale)); };
  auto pick = [&](std::size_t min_chars, std::size_t max_chars, std::int64_t lo, std::int64_t hi) {
    return qb::bench::pick(terms, min_chars, max_chars, lo, hi, 4, WordChars::ascii_only);
  };
  const auto common = pick(3, 64, scaled(100000), INT64_MAX);
  const auto medium = pick(3, 64, scaled(2000), scaled(20000));
  const auto rare = pick(4, 64, scaled(20), scaled(200));
  const auto shorts = pick(1, 2, scaled(20000), INT64_MAX);
  qb::bench::QueryClasses classes;
  for (const auto& w : common) classes["common"].push_back({w, std::nullopt});
  for (const auto& w : medium) classes["medium"].push_back({w, std::nullopt});
  for (const auto& w : rare) classes["rare"].push_back({w, std::nullopt});
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    classes["short"].push_back({shorts[i], std::nullopt});
    if (i < common.size()) classes["mixed"].push_back({shorts[i] + " " + common[i], std::nullopt});
    if (i < rare.size()) classes["mixed"].push_back({shorts[i] + " " + rare[i], std::nullopt});
  }
  for (const auto& w : common) classes["prefix"].push_back({w.substr(0, 3), std::nullopt});
  for (const auto& w : common) classes["category"].push_back({w, "video"});
  for (const auto& w : medium) classes["category"].push_back({w, "music"});
  classes["browse"].push_back({"", std::nullopt});
  classes["browse"].push_back({"", "music"});
  return qb::bench::expand_queries(classes);
}

struct ClassTimes {
  std::vector<double> store_ms, keyword_ms, speedup;
};
using Timings = std::map<std::string, ClassTimes>;

struct Checked {
  std::size_t mismatches = 0, declined = 0;
};

// Runs every query through the store and the keyword search on one connection, inside the caller's transaction:
// a first round that only compares the answers, then `rounds` timed ones.
Timings time_queries(const qb::SearchIndex& index, qb::Connection& connection, const std::vector<Query>& queries,
                     unsigned rounds, Checked& checked) {
  Timings timings;
  for (unsigned round = 0; round <= rounds; ++round) {
    for (const auto& q : queries) {
      auto start = Clock::now();
      auto native = check(qb::query_search_index(index, connection, q.text, category_view(q.category), q.sort, 20,
                                                 q.offset, std::nullopt));
      const double store_ms = ms_since(start);
      start = Clock::now();
      auto keyword =
          check(qb::keyword_search(connection, q.text, category_view(q.category), 20, q.offset, q.sort, std::nullopt));
      const double keyword_ms = ms_since(start);
      if (round == 0) {
        if (!native)
          ++checked.declined;
        else if (*native != keyword)
          ++checked.mismatches;
        continue;
      }
      auto& t = timings[q.klass];
      t.store_ms.push_back(store_ms);
      t.keyword_ms.push_back(keyword_ms);
      t.speedup.push_back(keyword_ms / std::max(store_ms, 1e-6));
    }
  }
  return timings;
}

// The changes run inside a write transaction: there the overlay's answers are compared with the keyword
// search's. The transaction is rolled back and the keyword search, the fresh store and the store with the overlay
// are timed query by query in turn, so that all three meet the same load (the store reads nothing of the database
// but the tokens of the words).
void overlay_phase(const qb::Database& db, const std::string& store, const qb::SearchIndex& fresh,
                   const std::vector<Query>& queries, unsigned rounds, const char* label,
                   const std::vector<std::string>& changes) {
  auto overlaid = check(qb::load_snapshot(store));
  auto lease = check(db.lease());
  check(lease->execute("BEGIN IMMEDIATE"));
  for (const auto& sql : changes) check(lease->execute(sql));
  // Heap in use rather than RSS: freed pages of earlier phases would hide the growth.
  const auto heap_before = mallinfo2().uordblks;
  auto start = Clock::now();
  check(qb::sync_search_index(overlaid, *lease, std::nullopt));
  const double sync_ms = ms_since(start);
  const auto heap_growth = static_cast<double>(mallinfo2().uordblks - heap_before);
  std::printf(
      "\n10%% overlay (%s): %zu overlay documents (%zu re-tokenized), sync %.1f ms, heap +%.1f MiB (%.0f bytes "
      "per overlay document)\n",
      label, overlaid.overlay.overlay_documents.size(), overlaid.overlay.overlay_terms_by_id.size(), sync_ms,
      heap_growth / 1048576,
      heap_growth / static_cast<double>(std::max<std::size_t>(overlaid.overlay.overlay_documents.size(), 1)));
  Checked checked;
  time_queries(overlaid, *lease, queries, 0, checked);
  check(lease->execute("ROLLBACK"));
  std::printf("%zu mismatches, %zu declined\n", checked.mismatches, checked.declined);

  std::map<std::string, std::array<std::vector<double>, 3>> times;  // sqlite, fresh, overlay
  {
    auto transaction = check(qb::Transaction::begin(*lease));
    for (unsigned round = 0; round < rounds; ++round) {
      for (const auto& q : queries) {
        auto& t = times[q.klass];
        auto run_store = [&](const qb::SearchIndex& searched) {
          const auto begin = Clock::now();
          check(qb::query_search_index(searched, *lease, q.text, category_view(q.category), q.sort, 20, q.offset,
                                       std::nullopt));
          return ms_since(begin);
        };
        const auto begin = Clock::now();
        check(qb::keyword_search(*lease, q.text, category_view(q.category), 20, q.offset, q.sort, std::nullopt));
        t[0].push_back(ms_since(begin));
        t[1].push_back(run_store(fresh));
        t[2].push_back(run_store(overlaid));
      }
    }
  }
  std::printf("%-16s | %11s %11s %11s | %13s %14s\n", "p95 ms", "sqlite", "fresh", "overlay", "overlay/fresh",
              "overlay/sqlite");
  bool within = true, faster = true;
  for (const auto& [klass, t] : times) {
    const double sqlite_p95 = percentile(t[0], 95);
    const double fresh_p95 = percentile(t[1], 95);
    const double overlay_p95 = percentile(t[2], 95);
    within = within && overlay_p95 <= 1.5 * fresh_p95;
    faster = faster && overlay_p95 <= sqlite_p95;
    std::printf("%-16s | %11.3f %11.3f %11.3f | %12.2fx %13.2fx\n", klass.c_str(), sqlite_p95, fresh_p95, overlay_p95,
                overlay_p95 / std::max(fresh_p95, 1e-6), overlay_p95 / std::max(sqlite_p95, 1e-6));
  }
  std::printf("overlay p95 within 1.5x of fresh in every class: %s; no class slower than sqlite: %s\n",
              within ? "yes" : "no", faster ? "yes" : "no");
}

// What a server that folds again and again keeps: the store loaded into a slot as the warm-up does, then four
// folds through the refresh worker's own cycle, each after a nineteenth of the rows changed their peer count (just
// past the bound of 50,000 at 1M). The changes alternate +1 and -1, so the corpus ends as it began. The load and
// every fold run on a thread of their own, as the warm-up and the blocking pool's threads do: each thread
// allocates from its own arena.
void fold_memory_phase(qb::Database& db, const std::string& store) {
  auto on_thread = [](auto job) { std::thread(job).join(); };
  auto slot = qb::install_search_slot(db);
  on_thread([&] { slot->lock_ignoring_poison().index() = check(qb::load_search_index(db, store)); });
  const auto loaded = rss_bytes();
  const auto estimate = qb::search_index_status(slot).counters->estimated_memory_bytes;
  std::printf("\nfold memory: RSS after load %.1f MiB (store estimate %.1f MiB)\n", mib(loaded), mib(estimate));
  qb::SearchRefresh refresh(db, store);
  auto now = Clock::now();
  std::uint64_t last = loaded;
  for (int fold = 1; fold <= 4; ++fold) {
    std::int64_t changed = 0;
    {
      auto lease = check(db.lease());
      check(lease->execute(
          fmt::format("UPDATE torrents SET seeders = seeders {} 1 WHERE id % 19 = 0", fold % 2 == 1 ? '+' : '-')));
      changed = lease->changes();
    }
    reset_peak_rss();
    const auto started = Clock::now();
    now += std::chrono::minutes(10);
    on_thread([&] { check(refresh.run(now)); });
    const double seconds = ms_since(started) / 1000;
    const auto peak = peak_rss_bytes();
    last = rss_bytes();
    const auto after = qb::search_index_status(slot);
    std::printf(
        "fold %d: %lld changes, %.1f s, overlay after %llu%s, peak RSS %.1f MiB (%.2fx the RSS after load), "
        "RSS after %.1f MiB\n",
        fold, static_cast<long long>(changed), seconds,
        static_cast<unsigned long long>(after.counters ? after.counters->overlay_documents : 0),
        after.error ? (", error: " + *after.error).c_str() : "", mib(peak),
        static_cast<double>(peak) / static_cast<double>(std::max<std::uint64_t>(loaded, 1)), mib(last));
  }
  std::printf("RSS after the fourth fold / after load: %.2fx\n",
              static_cast<double>(last) / static_cast<double>(std::max<std::uint64_t>(loaded, 1)));
}

struct ChildRun {
  int status = -1;
  double seconds = 0;
  long peak_rss_kib = 0;
};

ChildRun run_child(const std::vector<std::string>& args, const std::string& output_file) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto start = Clock::now();
  pid_t pid = 0;
  ChildRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.seconds = ms_since(start) / 1000;
  run.peak_rss_kib = usage.ru_maxrss;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Search store against the keyword search"};
  std::uint64_t torrents = 1000000;
  std::uint64_t seed = 1;
  std::string database;
  unsigned rounds = 2;
  unsigned threads = 4;
  double ingest_seconds = 10;
  bool fold_memory = false;
  app.add_option("--torrents", torrents, "Corpus size (default 1000000)");
  app.add_option("--seed", seed, "Corpus seed (default 1)");
  app.add_option("--database", database, "Database file, reused when it holds the same corpus (default: temporary)");
  app.add_option("--rounds", rounds, "Timed runs of every query (default 2)");
  app.add_option("--threads", threads, "Corpus generating threads (default 4)");
  app.add_option("--ingest-seconds", ingest_seconds, "Length of the search-while-ingesting phase (default 10)");
  app.add_flag("--fold-memory", fold_memory, "Only the RSS after load and after each of four folds, with their peaks");
  CLI11_PARSE(app, argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const bool temporary = database.empty();
  if (temporary) {
    database = (std::filesystem::temp_directory_path() / fmt::format("qb-store-bench-{}.db", getpid())).string();
  }
  auto db = qb::bench::open_corpus_database(database, seed, torrents, threads, 64, {".search"});
  // Pending changes of an earlier run's ingest phase are taken back.
  {
    auto lease = check(db.lease());
    check(lease->execute("DELETE FROM torrents WHERE source = 'bench-ingest'"));
  }

  // Build through the executable, in its own process, for its peak RSS.
  const std::string store = database + ".search";
  const std::string config = database + ".toml";
  std::ofstream(config) << fmt::format("[database]\npath = \"{}\"\ncache_size_mib = 64\n", database);
  auto build =
      run_child({QB_EXECUTABLE, "--config", config, "build-search-index", "--path", store}, database + ".build.json");
  if (build.status != 0) fail(qb::Error("build-search-index failed"));
  std::printf("\nbuild-search-index: %.2f s, peak RSS %.1f MiB, file %.1f MiB\n", build.seconds,
              static_cast<double>(build.peak_rss_kib) / 1024,
              static_cast<double>(std::filesystem::file_size(store)) / 1048576);

  if (fold_memory) {
    fold_memory_phase(db, store);
    if (temporary) {
      for (const char* suffix : {"", "-wal", "-shm", ".search", ".toml", ".build.json"})
        std::filesystem::remove(database + suffix);
    }
    return 0;
  }

  // Load: RSS growth against the estimate.
  const auto rss_before = rss_bytes();
  auto load_started = Clock::now();
  auto index = check(qb::load_snapshot(store));
  const double load_ms = ms_since(load_started);
  const auto rss_after = rss_bytes();
  const double growth = static_cast<double>(rss_after - rss_before);
  std::printf("load_snapshot: %.2f s, RSS +%.1f MiB, estimated_memory_bytes %.1f MiB, ratio %.2f\n", load_ms / 1000,
              growth / 1048576, static_cast<double>(index.estimated_memory_bytes) / 1048576,
              growth / static_cast<double>(std::max<std::uint64_t>(index.estimated_memory_bytes, 1)));
  std::printf("documents %zu, terms %zu, prefixes %zu\n", index.base.documents.size(), index.base.terms.size(),
              index.base.prefixes.size());

  // Query classes, both engines on one read transaction.
  std::vector<Query> queries;
  {
    auto lease = check(db.lease());
    queries = query_mix(*lease, torrents);
  }
  Timings fresh_times;
  {
    Checked checked;
    {
      auto lease = check(db.lease());
      auto transaction = check(qb::Transaction::begin(*lease));
      check(qb::sync_search_index(index, *lease, std::nullopt));
      fresh_times = time_queries(index, *lease, queries, rounds, checked);
    }
    std::printf("\n%zu queries, %zu mismatches, %zu declined\n", queries.size(), checked.mismatches, checked.declined);
    std::printf("%-14s %5s | %20s | %20s | %s\n", "class", "n", "store p50 / p95 ms", "keyword p50 / p95 ms",
                "median speedup");
    for (const auto& [klass, t] : fresh_times) {
      std::printf("%-14s %5zu | %9.3f %9.3f  | %9.3f %9.3f  | %8.1fx\n", klass.c_str(), t.store_ms.size(),
                  percentile(t.store_ms, 50), percentile(t.store_ms, 95), percentile(t.keyword_ms, 50),
                  percentile(t.keyword_ms, 95), median(t.speedup));
    }
  }

  // The store with a 10% overlay beside the fresh store and the keyword search: a tenth of the rows get a new
  // peer count (only that), then half of those also a new name that tokenizes as before.
  overlay_phase(db, store, index, queries, rounds, "peer counts",
                {"UPDATE torrents SET seeders = seeders + 1 WHERE id % 10 = 0"});
  overlay_phase(db, store, index, queries, rounds, "peer counts, half renamed",
                {"UPDATE torrents SET seeders = seeders + 1 WHERE id % 10 = 0",
                 "UPDATE torrents SET name = name || ' ' WHERE id % 20 = 0"});
  index = qb::SearchIndex{};  // the later phases load their own copies

  // Sync of pending changes, inside a write transaction that sees its own rows and is rolled back afterwards.
  std::printf("\n%-28s %12s %12s\n", "pending changes", "sync ms", "overlay docs");
  for (std::uint64_t n : {10000ull, 100000ull}) {
    for (bool text : {false, true}) {
      auto fresh = check(qb::load_snapshot(store));
      auto lease = check(db.lease());
      check(lease->execute("BEGIN IMMEDIATE"));
      const std::string change = text ? "name = name || ' x'" : "seeders = seeders + 1";
      check(lease->execute(fmt::format("UPDATE torrents SET {} WHERE id <= {}", change, n)));
      auto start = Clock::now();
      check(qb::sync_search_index(fresh, *lease, std::nullopt));
      const double sync_ms = ms_since(start);
      check(lease->execute("ROLLBACK"));
      std::printf("%-28s %12.1f %12zu\n", fmt::format("{} {}", n, text ? "renames" : "seeder updates").c_str(), sync_ms,
                  fresh.overlay.overlay_documents.size());
    }
  }

  // Searches through the slot while another thread ingests 50 torrents per second.
  {
    auto slot = qb::install_search_slot(db);
    slot->lock_ignoring_poison().index() = check(qb::load_search_index(db, store));
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> ingested{0};
    std::thread writer([&] {
      auto lease = check(db.lease());
      auto next = Clock::now();
      std::uint64_t i = 0;
      while (!stop.load()) {
        auto insert = check(lease->prepare(
            "INSERT INTO torrents(info_hash, name, total_size, file_count, category, source, paths, first_seen_at,"
            " updated_at, seeders, leechers) VALUES(randomblob(20), ?1, 1, 1, 'video', 'bench-ingest', '',"
            " '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', 1, 1)"));
        insert.bind_text(1, fmt::format("bench ingest {} tulip", i++));
        check(insert.run());
        ingested.fetch_add(1);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    });
    std::vector<double> latency;
    const auto until = Clock::now() + std::chrono::duration<double>(ingest_seconds);
    std::size_t i = 0;
    while (Clock::now() < until) {
      const auto& q = queries[i++ % queries.size()];
      auto start = Clock::now();
      check(qb::search_torrents(db, q.text, category_view(q.category),
                                qb::SearchRequest{20, q.offset, q.sort, std::nullopt}));
      latency.push_back(ms_since(start));
    }
    stop = true;
    writer.join();
    std::printf("\nsearch while ingesting 50/s: %zu searches, %llu ingests, p50 %.3f ms, p99 %.3f ms\n", latency.size(),
                static_cast<unsigned long long>(ingested.load()), percentile(latency, 50), percentile(latency, 99));
    auto lease = check(db.lease());
    check(lease->execute("DELETE FROM torrents WHERE source = 'bench-ingest'"));
  }

  // A fold of the whole corpus, forced by a bound of 0, while another thread searches through the slot: its
  // length, what searches see meanwhile, and its memory (the old and the new index live side by side until the
  // swap).
  {
    qb::SearchRefresh refresh(db, store, qb::FoldLimits{.overlay_percent = 0, .overlay_cap = 0});
    std::atomic<bool> stop{false};
    // Heap in use rather than RSS: the pages that earlier phases freed would hide the new index.
    const auto heap_before = mallinfo2().uordblks;
    std::size_t heap_peak = heap_before;
    std::vector<double> latency;
    std::thread searcher([&] {
      std::size_t i = 0;
      auto next_sample = Clock::now();
      while (!stop.load()) {
        const auto& q = queries[i++ % queries.size()];
        auto start = Clock::now();
        check(qb::search_torrents(db, q.text, category_view(q.category),
                                  qb::SearchRequest{20, q.offset, q.sort, std::nullopt}));
        latency.push_back(ms_since(start));
        if (Clock::now() >= next_sample) {
          heap_peak = std::max(heap_peak, mallinfo2().uordblks);
          next_sample = Clock::now() + std::chrono::milliseconds(20);
        }
      }
    });
    const auto overlay_before = qb::search_index_status(db.search_slot()).counters->overlay_documents;
    auto start = Clock::now();
    check(refresh.run(Clock::now()));
    const double fold_seconds = ms_since(start) / 1000;
    stop = true;
    searcher.join();
    const auto after = qb::search_index_status(db.search_slot());
    std::printf(
        "\nfold: %.2f s, state %s, overlay %llu -> %llu; heap in use %.1f MiB before, %.1f MiB at the peak, "
        "%.1f MiB after\n",
        fold_seconds, after.state.c_str(), static_cast<unsigned long long>(overlay_before),
        static_cast<unsigned long long>(after.counters ? after.counters->overlay_documents : 0),
        static_cast<double>(heap_before) / 1048576, static_cast<double>(heap_peak) / 1048576,
        static_cast<double>(mallinfo2().uordblks) / 1048576);
    std::printf("searches during the fold: %zu, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", latency.size(),
                percentile(latency, 50), percentile(latency, 99), percentile(latency, 100));
  }

  // The command's own report.
  auto bench = run_child({QB_EXECUTABLE, "--config", config, "benchmark-search", "--rounds", "1", "--output",
                          database + ".benchmark.json"},
                         database + ".benchmark.out");
  std::ifstream report(database + ".benchmark.json");
  std::string line, totals;
  while (std::getline(report, line)) {
    if (line.find("\"mismatches\"") != std::string::npos || line.find("p95_millis") != std::string::npos ||
        line.find("median_speedup") != std::string::npos || line.find("completed_comparisons") != std::string::npos)
      totals += line + "\n";
  }
  std::printf("\nbenchmark-search --rounds 1 (status %d, %.1f s):\n%s", bench.status, bench.seconds, totals.c_str());

  if (temporary) {
    for (const char* suffix :
         {"", "-wal", "-shm", ".search", ".toml", ".build.json", ".benchmark.json", ".benchmark.out"})
      std::filesystem::remove(database + suffix);
  }
  return 0;
}
