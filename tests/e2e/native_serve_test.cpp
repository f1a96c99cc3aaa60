// `serve` with the native search backend, through the real executable on loopback: answers equal to the SQLite
// backend's byte for byte, a torrent ingested by another process reaches the store through the refresh worker,
// and a damaged store file is rebuilt at start.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/serve_process.hpp"

namespace qb {
namespace {

using test::ProcessOptions;
using test::run_process;
using test::TempDir;

ProcessOptions in_dir(const TempDir& dir) {
  ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env["QUILLBARROW_CONFIG"] = std::nullopt;
  opts.env["SPDLOG_LEVEL"] = "quillbarrow=info";
  return opts;
}

// One `serve` process over data/q.db with the given search backend.
class Server : public test::ServeProcess {
 public:
  Server(const TempDir& dir, const std::string& name, const std::string& backend)
      : Server(dir, name, backend, test::free_port()) {}

  bool wait_ready() const {
    return wait_until([&] { return get("/api/v1/search/stats").rfind("{\"state\":\"ready\"", 0) == 0; });
  }

 private:
  Server(const TempDir& dir, const std::string& name, const std::string& backend, int port)
      : ServeProcess(dir, name, port,
                     fmt::format("[server]\nbind = \"127.0.0.1:{}\"\nrequests_per_minute = 100000\nburst = 100000\n"
                                 "[database]\npath = \"data/q.db\"\nsearch_backend = \"{}\"\n",
                                 port, backend)) {}
};

void fill(const TempDir& dir) {
  const char* names[] = {"Ubuntu 22.04 Desktop amd64",
                         "ubuntu-server_22.04",
                         "Caf\u00e9 del Mar \u00c9t\u00e9",
                         "CAFE DEL MAR",
                         "\u6771\u4eac \u7269\u8a9e",
                         "x\u00b2 formula",
                         "The Devil's Advocate 1997 1080p",
                         "devils-advocate_extras",
                         "Tulip Garden 1080p x264",
                         "\u00c9l\u00e8ve \u00c0 Z",
                         "tulip.fields.720p",
                         "Linux Kernel Sources"};
  const char* categories[] = {"software", "software", "music", "music", "video", "ebook",
                              "video",    "video",    "video", "ebook", "xxx",   "software"};
  std::string lines;
  for (int i = 0; i < 12; ++i) {
    lines += fmt::format(
        R"({{"info_hash":"{:040x}","name":"{}","total_size":{},"category":"{}","first_seen_at":"2024-05-0{}T12:00:00Z","seeders":{},"leechers":{},"files":[{{"path":"dir/file{}.bin","size":1}}]}})",
        i + 1, names[i], 1000 * (i % 3), categories[i], 1 + i % 4, i % 3, i % 2, i);
    lines += "\n";
  }
  std::ofstream(dir / "s.ndjson") << lines;
  auto imported =
      run_process({QB_EXECUTABLE, "--config", "x.toml", "import-summaries", "--path", "s.ndjson"}, in_dir(dir));
  ASSERT_EQ(imported.status, 0) << imported.err << imported.out;
}

class NativeServe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "x.toml") << "[database]\npath = \"data/q.db\"\n";
    fill(dir_);
  }
  TempDir dir_;
};

TEST_F(NativeServe, AnswersEqualTheSqliteBackendByteForByte) {
  auto built = run_process({QB_EXECUTABLE, "--config", "x.toml", "build-search-index"}, in_dir(dir_));
  ASSERT_EQ(built.status, 0) << built.err;
  Server native(dir_, "native", "native");
  Server sqlite(dir_, "sqlite", "sqlite");
  ASSERT_TRUE(native.wait_ready()) << native.log();
  ASSERT_TRUE(sqlite.wait_healthy()) << sqlite.log();
  EXPECT_EQ(sqlite.get("/api/v1/search/stats"),
            R"({"state":"disabled","documents":null,"terms":null,"revision":null,"overlay_documents":null,)"
            R"("estimated_memory_bytes":null,"index_bytes":null})");
  const std::string queries[] = {"",          "ubuntu",  "u",         "ca",          "cafe",
                                 "CAF%C3%89", "tul",     "devil%27s", "x%C2%B2",     "%E6%9D%B1%E4%BA%AC",
                                 "file3",     "nomatch", "1080p+tul", "x%E2%92%B6y", "%C3%A9l%C3%A8ve"};
  const std::string extras[] = {"",
                                "&sort=name",
                                "&sort=time",
                                "&sort=size&limit=3&offset=1",
                                "&sort=leechers&category=video",
                                "&category=music",
                                "&sort=bogus&limit=0",
                                "&category=ebook&sort=seeders"};
  int compared = 0;
  for (const auto& q : queries) {
    for (const auto& extra : extras) {
      const std::string path = "/api/v1/search?q=" + q + extra;
      const std::string a = native.get(path);
      const std::string b = sqlite.get(path);
      EXPECT_FALSE(a.empty()) << path;
      EXPECT_EQ(a, b) << path;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 120);
}

TEST_F(NativeServe, TorrentIngestedByAnotherProcessReachesTheStoreThroughTheRefresh) {
  Server native(dir_, "native", "native");
  ASSERT_TRUE(native.wait_ready()) << native.log();
  const std::string before = native.get("/api/v1/search/stats");
  EXPECT_NE(before.find("\"overlay_documents\":0,"), std::string::npos) << before;
  auto ingest = run_process({QB_EXECUTABLE, "--config", "x.toml", "ingest", "--magnet",
                             "magnet:?xt=urn:btih:" + std::string(40, 'e') + "&dn=Zebrafish+Documentary"},
                            in_dir(dir_));
  ASSERT_EQ(ingest.status, 0) << ingest.err;
  // No search runs meanwhile, so only the refresh worker can bring the change in.
  EXPECT_TRUE(native.wait_until([&] {
    return native.get("/api/v1/search/stats").find("\"overlay_documents\":1,") != std::string::npos;
  })) << native.get("/api/v1/search/stats");
  EXPECT_NE(native.get("/api/v1/search?q=zebra").find("Zebrafish Documentary"), std::string::npos);
}

TEST_F(NativeServe, DamagedStoreFileIsRebuiltAtStart) {
  std::filesystem::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data/q.db.search") << "QBRSRCH1 damaged beyond any checksum";
  Server native(dir_, "native", "native");
  ASSERT_TRUE(native.wait_ready()) << native.log();
  const std::string log = native.log();
  const auto warn = log.find("Native search cache unusable; rebuilding in background");
  const auto ready = log.find("Native search ready");
  ASSERT_NE(warn, std::string::npos) << log;
  ASSERT_NE(ready, std::string::npos) << log;
  EXPECT_LT(warn, ready);
  EXPECT_NE(log.find("error=Native search index checksum mismatch; rebuild it"), std::string::npos) << log;
  EXPECT_GT(std::filesystem::file_size(dir_ / "data/q.db.search"), 341u);
  EXPECT_NE(native.get("/api/v1/search?q=tulip").find("Tulip Garden"), std::string::npos);
}

}  // namespace
}  // namespace qb
