// Fetches the metadata of many torrents from local libtorrent seeders through the dispatcher, as `serve`
// does, and prints torrents per second, CPU seconds and peak RSS of this process.
//
//   qb-bench-metadata [--torrents 500] [--seeders 5] [--dir DIR]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "db/database.hpp"
#include "db/torrent_reads.hpp"
#include "metadata/dispatcher.hpp"
#include "metadata/runtime_fixture.hpp"
#include "metadata/seeder_process.hpp"
#include "support/temp_dir.hpp"

namespace {

// User plus system time. Whole seconds and microseconds are summed apart, so no carry is needed:
// 1.7 s and 0.6 s give 1 + 1.3 = 2.3.
double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"metadata fetch benchmark against local libtorrent seeders"};
  int torrents = 500;
  int seeders = 5;
  app.add_option("--torrents", torrents);
  app.add_option("--seeders", seeders);
  CLI11_PARSE(app, argc, argv);

  // Declared before the seeders and the database, whose files lie under it, so it is destroyed
  // after them.
  qb::test::TempDir dir;
  auto setup_start = std::chrono::steady_clock::now();
  qb::testing::SeederProcess seeding(
      dir.path() / "seeds", {"--torrents", std::to_string(torrents), "--seeders", std::to_string(seeders), "--hybrid"},
      std::chrono::seconds(600));
  if (!seeding.ready()) {
    std::fprintf(stderr, "the seeders did not start (is python3-libtorrent installed?)\n");
    return 1;
  }
  double setup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - setup_start).count();
  auto db = qb::open_database(dir.path() / "qb.db", 64);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().report().c_str());
    return 1;
  }

  qb::testing::Runtime rt(4);
  auto stats = std::make_shared<qb::CrawlerStats>();
  // Sized for one discovery per torrent, as the loop below sends them with try_send and doesn't
  // look at the result.
  auto channel = std::make_shared<qb::async::Channel<qb::Discovery>>(seeding.torrents().size());
  qb::MetadataConfig config;  // the defaults serve runs with

  // Taken after the seeders are up and the database is open, so the CPU difference leaves out the
  // setup. RUSAGE_SELF covers all threads of this process but not its children.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  // The dispatcher runs on the runtime while this thread feeds the channel; the future becomes
  // ready when the coroutine ends.
  auto done = boost::asio::co_spawn(
      rt.io(), qb::run_metadata_dispatcher(channel, *db, stats, config, 3600, rt.blocking()), boost::asio::use_future);
  for (const auto& t : seeding.torrents()) {
    std::vector<qb::NetAddress> peers;
    // A torrent lists its seeders as indexes into seeding.seeders(), which holds the addresses.
    for (std::size_t s : t.seeders) peers.push_back(seeding.seeders()[s]);
    channel->try_send(qb::Discovery{t.info_hash, peers});
  }
  // No discoveries follow, and the dispatcher can learn this only from the close.
  channel->close();
  const std::uint64_t n = seeding.torrents().size();
  auto until = start + std::chrono::seconds(300);
  // Ends when each torrent has counted as a success or a failure, or 300 s after the start.
  // Polling adds about 5 ms at most to the measured time.
  while (stats->metadata_successes + stats->metadata_failures < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read before waiting for the dispatcher, so its shutdown isn't in the wall time, though it is
  // in the CPU time.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done.wait();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);

  // Counted from the database rather than the statistics; a failed lookup counts as not stored.
  std::uint64_t stored = 0;
  for (const auto& t : seeding.torrents()) {
    auto has = qb::has_metadata(*db, t.info_hash);
    stored += has && *has ? 1 : 0;
  }

  std::printf("torrents          %llu (%d seeders, %.1f s to generate and seed)\n", static_cast<unsigned long long>(n),
              seeders, setup_seconds);
  std::printf("fetched           %llu stored, %llu failed\n", static_cast<unsigned long long>(stored),
              static_cast<unsigned long long>(stats->metadata_failures.load()));
  std::printf("wall seconds      %.3f\n", seconds);
  // Only stored torrents count: 480 of 500 in 4 s print 120.0.
  std::printf("torrents/second   %.1f\n", static_cast<double>(stored) / seconds);
  std::printf("cpu seconds       %.3f\n", cpu_seconds(after) - cpu_seconds(before));
  // Linux reports ru_maxrss in KiB, and it is the peak since the process started, setup included.
  std::printf("peak rss          %.1f MiB\n", static_cast<double>(after.ru_maxrss) / 1024.0);
  return stored == n ? 0 : 1;
}
