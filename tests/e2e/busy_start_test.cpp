// `serve` started while another connection holds SQLite's write lock (a bulk import, a shell's open transaction, a
// writer with an exclusive lock on a file still in rollback-journal mode): it waits for the writer with a WARN and
// serves once the lock is free, or ends at once on SIGTERM; a one-shot command still gives up with the busy error.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "support/process.hpp"
#include "support/serve_process.hpp"

namespace qb {
namespace {

using test::in_dir;
using test::run_process;
using test::ServeProcess;
using test::TempDir;

constexpr std::string_view waiting_warning =
    "WARN quillbarrow::db: database opening waits for another writer error=database is locked waited_seconds=5";

// The test polls from one address: a rate limit it cannot reach.
std::string config_for(int port, const std::string& backend) {
  return fmt::format(
      "[server]\nbind = \"127.0.0.1:{}\"\nrequests_per_minute = 100000\nburst = 100000\n"
      "[database]\npath = \"data/q.db\"\nsearch_backend = \"{}\"\n",
      port, backend);
}

// Two torrents in data/q.db, written by the import command.
void import_two(const TempDir& dir) {
  std::ofstream(dir / "x.toml") << "[database]\npath = \"data/q.db\"\n";
  const std::string lines =
      R"({"info_hash":"00000000000000000000000000000000000000a1","name":"Lighthouse keeper diaries","total_size":1,"category":"ebook","first_seen_at":"2024-05-01T12:00:00Z","files":[]})"
      "\n"
      R"({"info_hash":"00000000000000000000000000000000000000a2","name":"Lighthouse at dusk 1080p","total_size":2,"category":"video","first_seen_at":"2024-05-02T12:00:00Z","files":[]})"
      "\n";
  auto imported = run_process({QB_EXECUTABLE, "--config", "x.toml", "import-summaries"}, in_dir(dir, lines));
  ASSERT_EQ(imported.status, 0) << imported.err;
}

enum class Lock {
  reserved,   // BEGIN IMMEDIATE on the WAL file: readers go on, writers wait
  exclusive,  // BEGIN EXCLUSIVE on a file in rollback-journal mode: not even the schema can be read
};

// Another program's connection inside a write transaction until it is released or dropped. An exclusive lock is
// taken on the file switched back to rollback-journal mode, as a file that other tools wrote would be.
std::unique_ptr<Connection> hold_write_lock(const std::filesystem::path& path, bool create_table,
                                            Lock lock = Lock::reserved) {
  auto opened = Connection::open(path, OpenMode::read_write_create);
  if (!opened) return nullptr;
  auto connection = std::move(*opened);
  if (create_table && !connection->execute("CREATE TABLE other_program(x)")) return nullptr;
  if (lock == Lock::exclusive && !connection->execute("PRAGMA journal_mode = DELETE")) return nullptr;
  if (!connection->execute(lock == Lock::exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE")) return nullptr;
  if (create_table && !connection->execute("INSERT INTO other_program VALUES(1)")) return nullptr;
  return connection;
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct Case {
  std::string name;
  std::string backend;
  // A database in rollback-journal mode that another program made and is writing: the switch to WAL waits too.
  bool new_foreign_file = false;
  Lock lock = Lock::reserved;
  std::vector<std::string> found;  // the hashes /api/v1/search?q=lighthouse answers with once served
};

TEST(BusyStart, ServeWaitsForAnotherWriterThenServes) {
  const std::vector<std::string> both = {"00000000000000000000000000000000000000a1",
                                         "00000000000000000000000000000000000000a2"};
  const std::vector<Case> cases = {
      {"sqlite backend", "sqlite", false, Lock::reserved, both},
      {"native backend", "native", false, Lock::reserved, both},
      {"new file of another program", "sqlite", true, Lock::reserved, {}},
      // The connection's own first settings need the schema here: the wait covers them too.
      {"exclusive lock on a rollback-journal file", "sqlite", false, Lock::exclusive, both},
      {"exclusive lock, native backend", "native", false, Lock::exclusive, both},
  };
  struct Running {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    std::unique_ptr<Connection> lock;
    std::unique_ptr<ServeProcess> server;
  };
  std::vector<Running> runs(cases.size());
  // All at once: each waits out the busy timeout before its WARN.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Running& run = runs[i];
    if (c.new_foreign_file) {
      std::filesystem::create_directories(*run.dir / "data");
    } else {
      import_two(*run.dir);
    }
    run.lock = hold_write_lock(*run.dir / "data/q.db", c.new_foreign_file, c.lock);
    ASSERT_NE(run.lock, nullptr) << c.name;
    const int port = test::free_port();
    run.server = std::make_unique<ServeProcess>(*run.dir, "serve", port, config_for(port, c.backend));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ServeProcess& server = *runs[i].server;
    ASSERT_TRUE(server.wait_until([&] { return server.log().find(waiting_warning) != std::string::npos; }))
        << c.name << ": exit status " << server.exit_status().value_or(-1) << "\n"
        << server.log();
    EXPECT_TRUE(server.get("/healthz").empty()) << c.name;
    // One line for the wait, not one per retry.
    EXPECT_EQ(count(server.log(), "database opening waits"), 1u) << c.name << "\n" << server.log();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ServeProcess& server = *runs[i].server;
    ASSERT_TRUE(runs[i].lock->execute("COMMIT")) << c.name;
    ASSERT_TRUE(server.wait_healthy()) << c.name << "\n" << server.log();
    if (c.backend == "native") {
      ASSERT_TRUE(server.wait_until([&] {
        return server.get("/api/v1/search/stats").rfind("{\"state\":\"ready\"", 0) == 0;
      })) << server.log();
    }
    const std::string found = server.get("/api/v1/search?q=lighthouse");
    if (c.found.empty()) {
      EXPECT_EQ(found, "[]") << c.name;
    }
    for (const auto& hash : c.found) EXPECT_NE(found.find(hash), std::string::npos) << c.name << ": " << found;
    EXPECT_EQ(server.stop(), 0) << c.name << "\n" << server.log();
  }
}

TEST(BusyStart, SigtermDuringTheWaitEndsServeWhileAOneShotCommandKeepsItsBusyError) {
  for (Lock kind : {Lock::reserved, Lock::exclusive}) {
    SCOPED_TRACE(kind == Lock::reserved ? "reserved lock" : "exclusive lock");
    TempDir dir;
    import_two(dir);
    auto lock = hold_write_lock(dir / "data/q.db", false, kind);
    ASSERT_NE(lock, nullptr);
    const int port = test::free_port();
    ServeProcess server(dir, "serve", port, config_for(port, "sqlite"));

    // Its busy timeout also gives the server time to reach its WARN.
    auto stats = run_process({QB_EXECUTABLE, "--config", "x.toml", "stats"}, in_dir(dir));
    EXPECT_EQ(stats.status, 1);
    EXPECT_EQ(stats.err, "Error: database is locked\n");
    EXPECT_EQ(stats.out, "");

    ASSERT_TRUE(server.wait_until([&] { return server.log().find(waiting_warning) != std::string::npos; }))
        << "exit status " << server.exit_status().value_or(-1) << "\n"
        << server.log();
    EXPECT_EQ(server.stop_within(std::chrono::seconds(3)), std::optional<int>(0)) << server.log();
    const std::string log = server.log();
    EXPECT_NE(log.find("INFO quillbarrow::api: shutdown signal received before serving"), std::string::npos) << log;
    EXPECT_EQ(log.find("quillbarrow listening"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace qb
