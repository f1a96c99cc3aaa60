// Kills a running import with SIGKILL at a random moment and checks what the database kept.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/database.hpp"
#include "db/import_input.hpp"
#include "db/summary_import.hpp"
#include "temp_dir.hpp"

namespace qb {
namespace {

using testing::TempDir;

constexpr int record_count = 25000;  // batches of 10000, 10000 and 5000

void write_records(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < record_count; ++i)
    out << fmt::format(R"({{"info_hash":"{:040x}","name":"t{} some words","total_size":{},"category":"video",)"
                       R"("first_seen_at":"2024-05-01T12:00:00Z","seeders":{}}})"
                       "\n",
                       i + 1, i, i * 1000, i % 50);
}

// Reports every commit on the pipe, then checkpoints as SQLite's own automatic checkpoint would.
int report_commit(void* fd, sqlite3* db, const char* name, int pages) {
  char c = 'c';
  (void)!::write(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), &c, 1);
  if (pages >= 1000) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

[[noreturn]] void run_child(const std::filesystem::path& db_path, const std::filesystem::path& input_path,
                            bool rebuilding, int report_fd) {
  auto db = open_database(db_path, 8);
  if (!db) ::_exit(2);
  {
    // The import leases this same idle connection for every transaction.
    auto lease = db->lease();
    if (!lease) ::_exit(3);
    sqlite3_wal_hook((*lease)->handle(), &report_commit, reinterpret_cast<void*>(std::intptr_t{report_fd}));
  }
  if (db->idle_connections() != 1) ::_exit(4);
  auto input = open_import_input(input_path);
  if (!input) ::_exit(5);
  auto imported = rebuilding ? import_summaries_rebuilding_fts(*db, **input) : import_summaries(*db, **input);
  ::_exit(imported ? 0 : 6);
}

struct ChildOutcome {
  int commits;     // commits the child reported before it ended
  bool completed;  // it ran to its end instead of being killed
  double seconds;  // from fork to its end
};

// Runs the import in a child process and kills it after `delay` (never when delay is negative).
ChildOutcome run_import_process(const std::filesystem::path& db_path, const std::filesystem::path& input_path,
                                bool rebuilding, std::chrono::microseconds delay) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_child(db_path, input_path, rebuilding, fds[1]);
  }
  ::close(fds[1]);
  EXPECT_GT(pid, 0);
  if (delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int commits = 0;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) commits += static_cast<int>(n);
  ::close(fds[0]);
  bool completed = WIFEXITED(status);
  if (completed) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  return {commits, completed, seconds};
}

std::int64_t scalar(Connection& c, const std::string& sql) {
  auto stmt = c.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  auto more = stmt->step();
  EXPECT_TRUE(more && *more) << sql;
  return stmt->column_int64(0);
}

// Checks the file is sound and answers the number of rows it kept, which must be the first rows of the input.
std::int64_t check_database(const std::filesystem::path& db_path) {
  auto db = open_database(db_path, 8);
  EXPECT_TRUE(db) << db.error().report();
  auto lease = db->lease();
  EXPECT_TRUE(lease);
  Connection& c = **lease;
  auto check = c.prepare("PRAGMA integrity_check");
  EXPECT_TRUE(check && *check->step());
  EXPECT_EQ(check->column_text(0), "ok");
  auto fts = c.execute("INSERT INTO torrent_fts(torrent_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_TRUE(fts) << fts.error().report();
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'torrents_fts_%'"), 3);
  std::int64_t rows = scalar(c, "SELECT count(*) FROM torrents");
  EXPECT_EQ(scalar(c, fmt::format("SELECT count(*) FROM torrents WHERE CAST(substr(name, 2) AS INTEGER) < {}", rows)),
            rows);
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM torrent_fts WHERE torrent_fts MATCH 'words'"), rows);
  return rows;
}

struct Variant {
  const char* name;
  bool rebuilding;
  std::vector<std::int64_t> committed_rows;  // rows held after 0, 1, 2, ... commits
  friend std::ostream& operator<<(std::ostream& os, const Variant& v) { return os << v.name; }
};

class ImportCrash : public ::testing::TestWithParam<Variant> {};

TEST_P(ImportCrash, KilledImportKeepsWholeBatchesAndCompletesWhenRunAgain) {
  const Variant& variant = GetParam();
  TempDir dir;
  auto input_path = dir / "summaries.ndjson";
  write_records(input_path);

  // One uninterrupted run shows how long the import takes here, so the kills land inside it.
  auto full = run_import_process(dir / "full.db", input_path, variant.rebuilding, std::chrono::microseconds(-1));
  ASSERT_TRUE(full.completed);
  ASSERT_EQ(full.commits + 1, static_cast<int>(variant.committed_rows.size()));
  ASSERT_EQ(check_database(dir / "full.db"), record_count);

  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> when(0, static_cast<std::int64_t>(full.seconds * 1.1e6));
  for (int trial = 0; trial < 4; ++trial) {
    auto db_path = dir / fmt::format("trial{}.db", trial);
    std::chrono::microseconds delay(when(random));
    SCOPED_TRACE(fmt::format("trial {} killed after {} us", trial, delay.count()));
    auto outcome = run_import_process(db_path, input_path, variant.rebuilding, delay);
    if (!std::filesystem::exists(db_path)) continue;  // killed before it created the file
    std::int64_t rows = check_database(db_path);
    // Every reported commit is kept; a commit may have landed after its report was due but not written.
    const auto& kept = variant.committed_rows;
    ASSERT_LT(outcome.commits, static_cast<int>(kept.size()));
    std::int64_t at_least = kept[static_cast<std::size_t>(outcome.commits)];
    std::int64_t at_most = kept[std::min<std::size_t>(static_cast<std::size_t>(outcome.commits) + 1, kept.size() - 1)];
    EXPECT_TRUE(std::find(kept.begin(), kept.end(), rows) != kept.end()) << rows << " rows is not a batch boundary";
    EXPECT_GE(rows, at_least);
    EXPECT_LE(rows, at_most);
    if (outcome.completed) {
      EXPECT_EQ(rows, record_count);
    }

    // Running the same import again completes it.
    auto again = run_import_process(db_path, input_path, variant.rebuilding, std::chrono::microseconds(-1));
    EXPECT_TRUE(again.completed);
    EXPECT_EQ(check_database(db_path), record_count);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, ImportCrash,
                         ::testing::Values(Variant{"batched", false, {0, 10000, 20000, 25000}},
                                           Variant{"rebuilding", true, {0, 25000}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qb
