// qb-bench-search-inprocess: the query mix of the HTTP benchmark run directly on search_torrents, from as many
// threads as the HTTP run has connections, so the two can be compared.
//
//   qb-bench-search-inprocess --db /tmp/api.db --queries /tmp/queries.txt --threads 64 --seconds 10

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "api/handlers.hpp"
#include "search/search_torrents.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Runs the search query mix in-process"};
  std::string db_path, queries_path;
  unsigned threads = 64;
  double seconds = 10;
  app.add_option("--db", db_path, "Database path")->required();
  app.add_option("--queries", queries_path, "Query strings, one per line")->required();
  app.add_option("--threads", threads, "Concurrent searches");
  app.add_option("--seconds", seconds, "Duration");
  CLI11_PARSE(app, argc, argv);

  auto db = qb::open_database(db_path, 64);
  if (!db) {
    std::fprintf(stderr, "Error: %s\n", db.error().report().c_str());
    return 1;
  }
  std::vector<qb::api::SearchQuery> queries;
  std::ifstream in(queries_path);
  for (std::string line; std::getline(in, line);) {
    auto query = qb::api::read_search_query(line);  // the server's own reading of the same text
    // Lines that do not parse are dropped without a message, so the mix that runs can be smaller
    // than the file.
    if (query) queries.push_back(std::move(*query));
  }
  // An empty list must stop here, because the workers take remainders by queries.size().
  if (queries.empty()) {
    std::fprintf(stderr, "Error: no queries in %s\n", queries_path.c_str());
    return 1;
  }

  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> failures = 0;
  // The outer vector gets its full size before a thread starts, and worker t appends only to
  // latencies[t], so the samples need no lock. They are read after the joins.
  std::vector<std::vector<double>> latencies(threads);
  std::vector<std::thread> workers;
  auto started = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Spreads the starting points so that the threads do not run the same query in step: with
      // 2000 queries, thread 1 starts at 1919 and thread 2 at 1838.
      std::size_t next = t * 7919 % queries.size();
      while (!stop.load(std::memory_order_relaxed)) {
        const auto& q = queries[next];
        next = (next + 1) % queries.size();
        qb::SearchRequest request;
        request.limit = q.limit;
        request.offset = q.offset;
        request.sort = q.sort;
        request.cancel = qb::CancelFlag();
        std::optional<std::string_view> category;
        // The view borrows from an entry of queries, which must stay unchanged while the workers
        // run.
        if (q.category) category = *q.category;
        auto begin = std::chrono::steady_clock::now();
        auto result = qb::search_torrents(*db, q.q, category, request);
        auto end = std::chrono::steady_clock::now();
        if (!result) ++failures;
        latencies[t].push_back(std::chrono::duration<double, std::milli>(end - begin).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  // Taken after the joins, so the time spent on searches still running when stop was set counts,
  // as those searches do.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Nearest-rank lookup in the sorted samples: p = 0.50 over 5 samples gives 2.5, cut to index 2.
  // The min keeps p = 1 inside the array.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
  std::printf("in-process search_torrents, %u threads: %.0f searches/s, p50 %.2f ms, p99 %.2f ms, failures %llu\n",
              threads, all.size() / elapsed, pct(0.50), pct(0.99), static_cast<unsigned long long>(failures.load()));
  return failures.load() == 0 ? 0 : 1;
}
