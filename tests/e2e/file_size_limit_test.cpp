// `serve` under a file-size limit (ulimit -f, a service manager's limit) smaller than its search store file: the
// fold's save fails as on a full disk, and the server goes on serving the fresh store.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/serve_process.hpp"

namespace qb {
namespace {

using test::in_dir;
using test::read_all;
using test::run_process;
using test::ServeProcess;
using test::TempDir;

constexpr int rows = 2000;
// Far above the log and the few pages the server writes into SQLite's files; far below a store of 2,000 rows.
constexpr std::uint64_t file_size_limit = 256 * 1024;

std::string hash_of(int i) { return fmt::format("{:040x}", i + 1); }

std::vector<std::string> leftover_temporaries(const TempDir& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "data")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".native-search-", 0) == 0) found.push_back(name);
  }
  return found;
}

TEST(FileSizeLimit, AFoldWhoseSavePassesTheLimitKeepsServingAndReportsTheError) {
  TempDir dir;
  const int port = test::free_port();
  // The test polls from one address: a rate limit it cannot reach.
  const std::string config = fmt::format(
      "[server]\nbind = \"127.0.0.1:{}\"\nrequests_per_minute = 100000\nburst = 100000\n"
      "[database]\npath = \"data/q.db\"\nsearch_backend = \"native\"\n",
      port);
  std::ofstream(dir / "q.toml") << config;
  std::string summaries;
  for (int i = 0; i < rows; ++i) {
    summaries += fmt::format(
        R"({{"info_hash":"{}","name":"Harbour lights volume {} remastered","total_size":{},"category":"music",)"
        R"("first_seen_at":"2024-05-01T12:00:00Z","files":[{{"path":"disc/track{}.flac","size":1}}]}})",
        hash_of(i), i, 1000 + i, i);
    summaries += "\n";
  }
  auto imported = run_process({QB_EXECUTABLE, "--config", "q.toml", "import-summaries"}, in_dir(dir, summaries));
  ASSERT_EQ(imported.status, 0) << imported.err;
  auto built = run_process({QB_EXECUTABLE, "--config", "q.toml", "build-search-index"}, in_dir(dir));
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string store_before = read_all(dir / "data/q.db.search");
  ASSERT_GT(store_before.size(), 2 * file_size_limit);

  ServeProcess server(dir, "serve", port, config, {.file_size_limit = file_size_limit});
  ASSERT_TRUE(server.wait_until([&] {
    return server.get("/api/v1/search/stats").rfind("{\"state\":\"ready\"", 0) == 0;
  })) << server.log();

  // New peer counts for every row put the whole store in the overlay, far past the fold's bound.
  std::string peers;
  for (int i = 0; i < rows; ++i)
    peers += fmt::format(R"({{"info_hash":"{}","seeders":{},"leechers":1}})", hash_of(i), i) + "\n";
  auto updated = run_process({QB_EXECUTABLE, "--config", "q.toml", "import-peers"}, in_dir(dir, peers));
  ASSERT_EQ(updated.status, 0) << updated.err;

  std::string stats;
  const bool reported = server.wait_until([&] {
    stats = server.get("/api/v1/search/stats");
    return stats.find("\"error\":") != std::string::npos;
  });
  ASSERT_TRUE(reported) << "exit status " << server.exit_status().value_or(-1) << " (153: killed by SIGXFSZ)\n"
                        << stats << "\n"
                        << server.log();
  EXPECT_NE(stats.find(R"("documents":2000,"terms":)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("overlay_documents":0,)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"x("error":"store file not saved: File too large (os error 27)"})x"), std::string::npos)
      << stats;
  EXPECT_NE(server.log().find("Native search store file not saved; serving the fresh store"), std::string::npos);

  // The fresh store answers with the new counts; the old file is whole and no temporary file is left.
  const std::string top = server.get("/api/v1/search?q=harbour&sort=seeders&limit=1");
  EXPECT_NE(top.find(hash_of(rows - 1)), std::string::npos) << top;
  EXPECT_NE(top.find(fmt::format("\"seeders\":{},", rows - 1)), std::string::npos) << top;
  EXPECT_TRUE(leftover_temporaries(dir).empty());
  EXPECT_TRUE(read_all(dir / "data/q.db.search") == store_before);

  // Nor does the stop, whose last checkpoint would write into the database file past the limit.
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
}  // namespace qb
