// `serve` with the native search backend, through the real executable on loopback: answers equal to the SQLite
// backend's byte for byte, a torrent ingested by another process reaches the store through the refresh worker,
// and a damaged store file is rebuilt at start.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "search/store_file.hpp"
#include "support/process.hpp"

extern char** environ;

namespace qb {
namespace {

using test::ProcessOptions;
using test::run_process;
using test::TempDir;
using Clock = std::chrono::steady_clock;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

ProcessOptions in_dir(const TempDir& dir) {
  ProcessOptions opts;
  opts.cwd = dir.path();
  opts.env["QUILLBARROW_CONFIG"] = std::nullopt;
  opts.env["SPDLOG_LEVEL"] = "quillbarrow=info";
  return opts;
}

// One `serve` process with its log in a file; stopped with SIGTERM at the end.
class Server {
 public:
  Server(const TempDir& dir, const std::string& name, const std::string& backend) : dir_(dir), name_(name) {
    port_ = free_port();
    std::ofstream(dir / (name + ".toml")) << fmt::format(
        "[server]\nbind = \"127.0.0.1:{}\"\nrequests_per_minute = 100000\nburst = 100000\n"
        "[database]\npath = \"data/q.db\"\nsearch_backend = \"{}\"\n",
        port_, backend);
    std::vector<std::string> args{QB_EXECUTABLE, "--config", name + ".toml", "serve"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    const std::string log = (dir / (name + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env_strings{"NO_COLOR=1", "SPDLOG_LEVEL=quillbarrow=info",
                                         "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The body of a GET, or "" when the server did not answer 200.
  std::string get(const std::string& path_and_query) const {
    auto r = run_process(
        {"/usr/bin/curl", "-s", "-f", "--max-time", "20", fmt::format("http://127.0.0.1:{}{}", port_, path_and_query)});
    return r.status == 0 ? r.out : "";
  }
  std::string log() const { return read_all(dir_ / (name_ + ".log")); }

  // Polls until `done` holds or 60 s pass.
  template <class F>
  bool wait_until(F done) const {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (done()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool wait_ready() const {
    return wait_until([&] { return get("/api/v1/search/stats").rfind("{\"state\":\"ready\"", 0) == 0; });
  }
  bool wait_healthy() const {
    return wait_until([&] { return !get("/healthz").empty(); });
  }

 private:
  const TempDir& dir_;
  std::string name_;
  int port_ = 0;
  mutable pid_t pid_ = -1;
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

// Every search path of the table, with the answers of both servers.
struct Compared {
  std::string path, native, sqlite;
};
std::vector<Compared> compare_searches(const Server& native, const Server& sqlite) {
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
  std::vector<Compared> out;
  for (const auto& q : queries) {
    for (const auto& extra : extras) {
      const std::string path = "/api/v1/search?q=" + q + extra;
      out.push_back({path, native.get(path), sqlite.get(path)});
    }
  }
  return out;
}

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
  int compared = 0;
  for (const auto& c : compare_searches(native, sqlite)) {
    EXPECT_FALSE(c.native.empty()) << c.path;
    EXPECT_EQ(c.native, c.sqlite) << c.path;
    ++compared;
  }
  EXPECT_EQ(compared, 120);
}

TEST_F(NativeServe, AnOverlayPastItsBoundIsFoldedWhileSearchesGoOn) {
  auto built = run_process({QB_EXECUTABLE, "--config", "x.toml", "build-search-index"}, in_dir(dir_));
  ASSERT_EQ(built.status, 0) << built.err;
  auto native = std::make_unique<Server>(dir_, "native", "native");
  Server sqlite(dir_, "sqlite", "sqlite");
  ASSERT_TRUE(native->wait_ready()) << native->log();
  ASSERT_TRUE(sqlite.wait_healthy()) << sqlite.log();
  std::size_t compared = 0;
  auto expect_equal = [&](const char* when) {
    for (const auto& c : compare_searches(*native, sqlite)) {
      ASSERT_FALSE(c.native.empty()) << when << " " << c.path;
      ASSERT_EQ(c.native, c.sqlite) << when << " " << c.path;
      ++compared;
    }
  };
  expect_equal("before");

  // A routine peer import touches every row: the whole corpus lands in the overlay, far past its bound.
  auto opts = in_dir(dir_);
  for (int i = 0; i < 12; ++i) {
    opts.stdin_text += fmt::format(R"({{"info_hash":"{:040x}","seeders":{},"leechers":{}}})", i + 1, 40 - 3 * i, i);
    opts.stdin_text += "\n";
  }
  auto peers = run_process({QB_EXECUTABLE, "--config", "x.toml", "import-peers"}, opts);
  ASSERT_EQ(peers.status, 0) << peers.err;
  ASSERT_EQ(peers.out, "{\"updated\":12}\n");

  // The refresh worker folds within a few seconds; searches go on meanwhile.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (native->log().find("Native search folded") == std::string::npos && Clock::now() < deadline) {
    expect_equal("while folding");
  }
  const std::string log = native->log();
  ASSERT_NE(log.find("Native search folded documents=12 elapsed_seconds="), std::string::npos) << log;
  EXPECT_NE(log.find(" overlay_documents=12"), std::string::npos) << log;
  expect_equal("after");
  EXPECT_GT(compared, 240u);
  const std::string stats = native->get("/api/v1/search/stats");
  EXPECT_NE(stats.find(R"("documents":12,)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("revision":12,"overlay_documents":0,)"), std::string::npos) << stats;

  // The folded store file stands for the database as it is now: a restart has nothing to replay.
  auto revision =
      run_process({"/usr/bin/sqlite3", (dir_ / "data/q.db").string(), "SELECT revision FROM native_search_state"});
  EXPECT_EQ(revision.out, "12\n");
  auto file = load_snapshot(dir_ / "data/q.db.search");
  ASSERT_TRUE(file) << file.error().report();
  EXPECT_EQ(file->base.revision, 12);
  EXPECT_TRUE(file->overlay.overlay_documents.empty());
  native.reset();
  Server restarted(dir_, "restarted", "native");
  ASSERT_TRUE(restarted.wait_ready()) << restarted.log();
  EXPECT_NE(restarted.get("/api/v1/search/stats").find(R"("revision":12,"overlay_documents":0,)"), std::string::npos);
  EXPECT_EQ(restarted.get("/api/v1/search?q=&sort=seeders&limit=2"),
            sqlite.get("/api/v1/search?q=&sort=seeders&limit=2"));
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
