// DHT crawler figures, printed, never asserted.
//
//   qb-bench-dht crawl --bind IP:PORT --router IP:PORT... --rate N --seconds S [--lookups]
//     Runs the crawler against real nodes (the namespace bed) with its outgoing queries paced at N per second and
//     prints sampled hashes per second against that rate, and CPU seconds per 1,000 queries. Without --lookups the
//     hash queue is drained as fast as it fills, so sampling alone is measured; with --lookups the real lookup
//     worker consumes it, and the queue stays full whenever lookups are the slower stage.
//
//   qb-bench-dht seen --count N
//     Resident memory of a seen-hash set holding N hashes, and the bytes per hash.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/async/sleep.hpp"
#include "common/async/spawn.hpp"
#include "common/log.hpp"
#include "common/secure_random.hpp"
#include "dht/crawler.hpp"
#include "dht/peer_lookup.hpp"
#include "dht/query_responder.hpp"
#include "dht/seen_hash_set.hpp"

namespace asio = boost::asio;
using namespace qb;
using clock_type = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: qb-bench-dht crawl --bind IP:PORT --router IP:PORT... [--rate N] [--seconds S] [--lookups]\n"
               "       qb-bench-dht seen [--count N]\n");
  return 2;
}

// The result is named: g++ 12 miscompiles a bare co_await as a loop condition.
asio::awaitable<void> drain_hashes(std::shared_ptr<HashQueue> hashes) {
  while (true) {
    auto item = co_await hashes->receive();
    if (!item) break;
  }
}

asio::awaitable<void> drain_discoveries(std::shared_ptr<DiscoveryChannel> discoveries) {
  while (true) {
    auto item = co_await discoveries->receive();
    if (!item) break;
  }
}

int crawl(int argc, char** argv) {
  DhtConfig config;
  config.bootstrap_routers.clear();
  config.sample_revisit_min_seconds = 0;
  config.seen_hash_ttl_hours = 0;  // every sample counts as new, so the queue never runs dry for want of news
  config.crawl_interval_millis = 5;
  config.query_timeout_seconds = 2;
  double seconds = 20;
  bool lookups = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--bind") {
      auto b = NetAddress::parse(next());
      if (!b) return usage();
      config.bind = *b;
    } else if (a == "--router") {
      config.bootstrap_routers.push_back(next());
    } else if (a == "--rate") {
      config.outbound_queries_per_second = static_cast<std::uint32_t>(std::stoul(next()));
    } else if (a == "--seconds") {
      seconds = std::stod(next());
    } else if (a == "--lookups") {
      lookups = true;
    } else {
      return usage();
    }
  }

  asio::io_context ctx(2);
  auto stats = std::make_shared<CrawlerStats>();
  DhtSocket::Options options;
  options.query_timeout = std::chrono::seconds(config.query_timeout_seconds);
  options.queries_per_second = config.outbound_queries_per_second;
  auto bound = DhtSocket::bind(ctx.get_executor(), *NetAddress::parse(config.bind.to_string()), options, stats);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().report().c_str());
    return 1;
  }
  auto socket = *bound;
  NodeId own_id = make_node_id();
  auto table = std::make_shared<SharedRoutingTable>(own_id);
  auto hashes = std::make_shared<HashQueue>(config.hash_queue);
  auto discoveries = std::make_shared<DiscoveryChannel>(config.discovery_queue);
  socket->spawn_receive_loop();
  std::stop_source stop;
  asio::co_spawn(ctx, run_crawler(config, socket, table, hashes, stats, own_id, stop.get_token()), asio::detached);
  if (lookups) {
    asio::co_spawn(ctx, run_lookup_worker(config, hashes, socket, table, discoveries, stats, own_id), asio::detached);
    asio::co_spawn(ctx, drain_discoveries(discoveries), asio::detached);
  } else {
    asio::co_spawn(ctx, drain_hashes(hashes), asio::detached);
  }

  struct Sample {
    double cpu;
    clock_type::time_point at;
    std::uint64_t queries, samples, hashes, lookups;
  };
  auto take = [&] {
    return Sample{cpu_seconds(),
                  clock_type::now(),
                  stats->dht_queries.load(),
                  stats->samples_received.load(),
                  stats->hashes_sampled.load(),
                  stats->hash_lookups.load()};
  };
  Sample begin{}, end{};
  std::size_t queue_depth_sum = 0, queue_depth_n = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // Warm up: the bootstrap pass and the first samples fill the routing table.
        co_await async::sleep_for(std::chrono::seconds(3), std::stop_token());
        begin = take();
        auto until = clock_type::now() +
                     std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
        while (clock_type::now() < until) {
          co_await async::sleep_for(std::chrono::milliseconds(100), std::stop_token());
          queue_depth_sum += hashes->size();
          ++queue_depth_n;
        }
        end = take();
        stop.request_stop();
        socket->close();
        hashes->close();
        discoveries->close();
      },
      asio::detached);
  std::thread helper([&] { ctx.run(); });
  ctx.run();
  helper.join();

  double wall = std::chrono::duration<double>(end.at - begin.at).count();
  double queries = static_cast<double>(end.queries - begin.queries);
  double sampled = static_cast<double>(end.hashes - begin.hashes);
  std::printf(
      "mode %-8s rate %6u/s  queries %8.1f/s (%5.1f%% of rate)  sample replies %7.1f/s  "
      "sampled hashes %8.1f/s (%5.2f per query)  lookups %7.1f/s  mean hash queue %7.1f of %llu  "
      "CPU %.3f s per 1000 queries  nodes %llu\n",
      lookups ? "lookups" : "drain", config.outbound_queries_per_second, queries / wall,
      100.0 * queries / wall / config.outbound_queries_per_second,
      static_cast<double>(end.samples - begin.samples) / wall, sampled / wall, queries > 0 ? sampled / queries : 0.0,
      static_cast<double>(end.lookups - begin.lookups) / wall,
      queue_depth_n ? static_cast<double>(queue_depth_sum) / static_cast<double>(queue_depth_n) : 0.0,
      static_cast<unsigned long long>(config.hash_queue),
      queries > 0 ? (end.cpu - begin.cpu) / (queries / 1000.0) : 0.0,
      static_cast<unsigned long long>(stats->dht_nodes_known.load()));
  return 0;
}

int seen(int argc, char** argv) {
  std::size_t count = 1000000;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc)
      count = std::stoul(argv[++i]);
    else
      return usage();
  }
  std::vector<InfoHash> hashes(count);
  for (auto& h : hashes) secure_random_bytes(h.bytes);
  long before = rss_kib();
  auto start = clock_type::now();
  {
    SeenHashSet set(count, 3600);
    auto now = clock_type::now();
    std::size_t admitted = 0;
    for (const auto& h : hashes) admitted += set.insert(h, now);
    double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    long after = rss_kib();
    // A second pass over the same hashes: every one is a repeat.
    auto again = clock_type::now();
    std::size_t repeats = 0;
    for (const auto& h : hashes) repeats += !set.insert(h, now);
    double secs_again = std::chrono::duration<double>(clock_type::now() - again).count();
    std::printf(
        "seen-hash set: %zu hashes admitted, %zu repeats found; RSS +%.1f MiB = %.1f bytes per seen hash "
        "(container %.1f bytes per hash); %.0f new inserts/s, %.0f repeat checks/s\n",
        admitted, repeats, static_cast<double>(after - before) / 1024.0,
        static_cast<double>(after - before) * 1024.0 / static_cast<double>(count),
        static_cast<double>(set.memory_bytes()) / static_cast<double>(count), static_cast<double>(count) / secs,
        static_cast<double>(count) / secs_again);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  log::init(log::Filter::default_filter(), false);
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "crawl") return crawl(argc, argv);
  if (mode == "seen") return seen(argc, argv);
  return usage();
}
