// `serve` with the native search backend stopped by SIGTERM while it builds the store, through the real executable
// on a generated corpus large enough that a build takes a second or more: the build is cut off, the process ends
// with status 0, and the store file is the one from before (or none), never a half-written one.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corpus_database.hpp"
#include "db/connection.hpp"
#include "db/database.hpp"
#include "search/store_file.hpp"
#include "support/process.hpp"
#include "support/serve_process.hpp"

namespace qb {
namespace {

using test::TempDir;

constexpr std::uint64_t corpus_torrents = 50000;

class NativeShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_ / "data/q.db", 16);
    ASSERT_TRUE(opened) << opened.error().report();
    auto lease = opened->lease();
    ASSERT_TRUE(lease);
    auto loaded = load_corpus(**lease, 5, corpus_torrents, 2);
    ASSERT_TRUE(loaded) << loaded.error().report();
  }

  std::filesystem::path store() const { return dir_ / "data/q.db.search"; }
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "data")) {
      const std::string name = entry.path().filename().string();
      if (name.find(".native-search-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  TempDir dir_;
};

class Server : public test::ServeProcess {
 public:
  Server(const TempDir& dir, const std::string& name) : Server(dir, name, test::free_port()) {}

  std::string stats() const { return get("/api/v1/search/stats"); }

 private:
  Server(const TempDir& dir, const std::string& name, int port)
      : ServeProcess(dir, name, port,
                     fmt::format("[server]\nbind = \"127.0.0.1:{}\"\n"
                                 "[database]\npath = \"data/q.db\"\nsearch_backend = \"native\"\n",
                                 port)) {}
};

TEST_F(NativeShutdown, AStartUpRebuildIsCutOffAndSavesNothing) {
  Server native(dir_, "rebuild");  // no store file yet: the warm-up builds one
  // The signal handlers are in place once the server answers.
  ASSERT_TRUE(native.wait_healthy()) << native.log();
  ASSERT_TRUE(native.wait_until([&] {
    return native.log().find("Native search cache unusable; rebuilding in background") != std::string::npos;
  })) << native.log();
  EXPECT_EQ(native.stop(), 0);
  const std::string log = native.log();
  EXPECT_NE(log.find("INFO quillbarrow::db: Native search warm-up stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("Native search ready"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(store()));
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

TEST_F(NativeShutdown, AFoldIsCutOffAndTheOldStoreFileStays) {
  std::ofstream(dir_ / "x.toml") << "[database]\npath = \"data/q.db\"\n";
  test::ProcessOptions opts;
  opts.cwd = dir_.path();
  auto built = test::run_process({QB_EXECUTABLE, "--config", "x.toml", "build-search-index"}, opts);
  ASSERT_EQ(built.status, 0) << built.err;

  Server native(dir_, "fold");
  ASSERT_TRUE(native.wait_until([&] { return native.stats().rfind("{\"state\":\"ready\"", 0) == 0; })) << native.log();
  // A fifth of the corpus changed at once: past the fold bound of a tenth. The refresh cycle that sees it folds it
  // in.
  const std::uint64_t changed = corpus_torrents / 5;
  auto updated = test::run_process({"/usr/bin/sqlite3", (dir_ / "data/q.db").string(),
                                    fmt::format("UPDATE torrents SET seeders = seeders + 1 WHERE id <= {}", changed)});
  ASSERT_EQ(updated.status, 0) << updated.err;
  ASSERT_TRUE(native.wait_until([&] {
    return native.log().find("Native search fold started overlay_documents=0 large_batch=true") != std::string::npos;
  })) << native.log();
  EXPECT_EQ(native.stop(), 0);

  const std::string log = native.log();
  EXPECT_NE(log.find("INFO quillbarrow::db: Native search fold stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("Native search folded"), std::string::npos) << log;
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
  auto file = load_snapshot(store());
  ASSERT_TRUE(file) << file.error().report();
  EXPECT_EQ(file->base.revision, 0);
  EXPECT_EQ(file->base.documents.size(), corpus_torrents);
}

}  // namespace
}  // namespace qb
