/*
 * Opens SQLite databases through a pool of connections and checks the settings, the error texts,
 * what becomes of returned connections and how openings behave against other writers. A test takes
 * a connection with `lease()` and gives it back when the lease is destroyed or released, so an
 * inner block often marks the moment of return. Because a lease hides which connection it holds, a
 * marker table tells a reused connection from a new one. The last tests add threads and locks held
 * by a second connection, and join their threads before reading what those wrote.
 */
#include "db/database.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace qb {
namespace {

using testing::TempDir;

std::int64_t pragma_int(Connection& connection, const std::string& pragma) {
  auto stmt = connection.prepare("PRAGMA " + pragma);
  EXPECT_TRUE(stmt) << pragma;
  EXPECT_TRUE(*stmt->step()) << pragma;
  return stmt->column_int64(0);
}

// The text is copied out because `stmt`, which owns the column's storage, is gone on return.
std::string pragma_text(Connection& connection, const std::string& pragma) {
  auto stmt = connection.prepare("PRAGMA " + pragma);
  EXPECT_TRUE(stmt && *stmt->step()) << pragma;
  return std::string(stmt->column_text(0));
}

// A TEMP table lives only on the connection that made it, so it tells connections apart.
void mark(Connection& connection) { ASSERT_TRUE(connection.execute("CREATE TEMP TABLE marker(x)")); }
// `count(*)` yields a row even when nothing matches, so an unmarked connection answers 0 instead
// of having no row to step to.
bool is_marked(Connection& connection) {
  auto stmt = connection.prepare("SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'");
  return stmt && *stmt->step() && stmt->column_int64(0) == 1;
}

TEST(Database, OpeningCreatesDirectoryWalAndSchema) {
  TempDir dir;
  auto path = dir / "a/b/qb.db";
  auto db = open_database(path, 16);
  ASSERT_TRUE(db) << db.error().report();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b"));
  // The connection used for opening and creating the schema is handed to the pool, so the first
  // lease needs no new one.
  EXPECT_EQ(db->idle_connections(), 1u);
  auto lease = db->lease();
  ASSERT_TRUE(lease);
  Connection& c = **lease;
  EXPECT_EQ(pragma_text(c, "journal_mode"), "wal");
  EXPECT_EQ(pragma_int(c, "foreign_keys"), 1);
  EXPECT_EQ(pragma_int(c, "synchronous"), 1);  // NORMAL
  EXPECT_EQ(pragma_int(c, "temp_store"), 2);   // MEMORY
  EXPECT_EQ(pragma_int(c, "trusted_schema"), 0);
  EXPECT_EQ(pragma_int(c, "busy_timeout"), 5000);
  // SQLite reads a negative cache size as KiB and a positive one as pages: 16 MiB * 1024 = 16384
  // KiB, hence -16384.
  EXPECT_EQ(pragma_int(c, "cache_size"), -16384);
  auto tables = c.prepare(
      "SELECT count(*) FROM sqlite_master WHERE name IN ('torrents', 'torrent_files', "
      "'torrent_fts', 'preview_bootstrap', 'preview_bootstrap_state')");
  ASSERT_TRUE(tables && *tables->step());
  EXPECT_EQ(tables->column_int64(0), 5);
}

TEST(Database, LargestCacheSizeIsNegativeKibibytes) {
  TempDir dir;
  auto db = open_database(dir / "qb.db", 1024);
  ASSERT_TRUE(db);
  auto lease = db->lease();
  ASSERT_TRUE(lease);
  // The upper bound of the range: 1024 MiB * 1024 = 1048576 KiB, negated.
  EXPECT_EQ(pragma_int(**lease, "cache_size"), -1048576);
}

TEST(Database, CacheSizeOutsideRangeIsRefusedBeforeTouchingFiles) {
  TempDir dir;
  // The values just outside each end of the accepted range.
  for (std::uint32_t size : {0u, 1025u}) {
    auto db = open_database(dir / "new/qb.db", size);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "database cache_size_mib must be between 1 and 1024");
  }
  // `new` would be the database's parent directory, so its absence shows the size is checked
  // before any directory is made.
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(Database, BareFileNameCreatesNoDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the results are checked.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    auto db = open_database("bare.db", 16);
    // EXPECT rather than ASSERT, since ASSERT would return from the test and leave the process in
    // the temporary directory.
    EXPECT_TRUE(db) << db.error().report();
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "bare.db"));
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.is_directory()) << entry.path();
    ++entries;
  }
  // A lower bound, because SQLite may keep `-wal` and `-shm` files next to the database.
  EXPECT_GE(entries, 1);
}

TEST(Database, ParentThatIsAFileFailsToCreate) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // `file` is a regular file, so making a directory below it fails with ENOTDIR, which is 20.
  auto db = open_database(dir / "file/sub/qb.db", 16);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "failed to create " + (dir / "file/sub").string());
  ASSERT_EQ(db.error().causes().size(), 1u);
  EXPECT_EQ(db.error().causes()[0], "Not a directory (os error 20)");
}

TEST(Database, OpenFailuresNameThePath) {
  TempDir dir;
  // The pool itself creates no directory, so SQLite cannot create the file.
  Database missing(dir / "missing/qb.db", 16);
  // Constructing a `Database` reports nothing; a path that cannot be opened shows up at the first
  // lease.
  auto lease = missing.lease();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(), "failed to open " + (dir / "missing/qb.db").string());
  EXPECT_EQ(lease.error().causes()[0], "unable to open database file");

  // The length 6 is given explicitly, as a string built from the bare literal would end at the NUL
  // and become "qb".
  Database nul(std::string("qb\0.db", 6), 16);
  lease = nul.lease();
  ASSERT_FALSE(lease);
  // `rfind` with position 0 can match only at the start, so this tests the prefix and leaves the
  // part from the NUL onwards unchecked.
  EXPECT_EQ(lease.error().message().rfind("failed to open qb", 0), 0u);
  EXPECT_EQ(lease.error().causes()[0], "path contains a NUL byte");
}

// Makes `path` unwritable for this process while it lives: immutable as root (which ignores permission bits),
// else without write permission. `ok` is false when neither works here.
class Unwritable {
 public:
  // For an ordinary user the call replaces all permission bits with owner read. For root the
  // descriptor stays open, so that the destructor can clear the flag through it.
  explicit Unwritable(const std::filesystem::path& path) : path_(path) {
    if (::geteuid() != 0) {
      std::error_code ec;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_read, ec);
      ok = !ec;
      return;
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      // The flags are read first and written back with one bit added, so the file's other flags
      // survive. A file system without such flags, or a process without the privilege, fails one
      // of the ioctls and leaves `ok` false.
      flags |= FS_IMMUTABLE_FL;
      ok = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  // Undoes whichever way the constructor took. The `error_code` overload keeps a failure from
  // throwing out of the destructor.
  ~Unwritable() {
    if (fd_ < 0) {
      std::error_code ec;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
      return;
    }
    int flags = 0;
    if (ok && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      // An immutable file cannot be deleted even by root, so the flag has to go before the
      // directory can be cleaned up.
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd_);
  }
  bool ok = false;

 private:
  std::filesystem::path path_;
  // Stays -1 when permissions were used, which is how the destructor tells the two ways apart.
  int fd_ = -1;
};

TEST(Database, ReadOnlyFileNamesItsPath) {
  TempDir dir;
  const auto path = dir / "data/qb.db";
  // The first opening creates the file and its schema; the temporary result is destroyed at the
  // end of the statement, which closes the database again.
  ASSERT_TRUE(open_database(path, 16));
  // Leaves just the main file for the second opening. `remove` returns false without throwing when
  // a file is already gone.
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  Unwritable unwritable(path);
  if (!unwritable.ok) GTEST_SKIP() << "cannot make a file unwritable here";
  // SQLite itself falls back to read-only access on a write-protected file instead of failing, so
  // a refusal takes more than its open result.
  auto db = open_database(path, 16);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "failed to open " + path.string());
  EXPECT_EQ(db.error().causes(), std::vector<std::string>{"database file is read-only"});
}

TEST(Database, PathThatCannotBeOpenedCreatesNothing) {
  TempDir dir;
  // The cases build on a `std::string` and append the NUL as a char, because a literal with a NUL
  // inside would be cut short there.
  const std::string base = dir.path().string();
  struct Case {
    std::string path;
    std::string cause;
  } cases[] = {
      {base + "/newdir/", "Is a directory (os error 21)"},
      {base + "/newdir/sub/", "Is a directory (os error 21)"},
      {base + "/newdir/.", "Is a directory (os error 21)"},
      {base + "/newdir/..", "Is a directory (os error 21)"},
      {base + "/new" + '\0' + "dir/qb.db", "path contains a NUL byte"},
      {base + "/newdir/q" + '\0' + "b.db", "path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto db = open_database(c.path, 16);
    ASSERT_FALSE(db) << c.path;
    EXPECT_EQ(db.error().message(), "failed to open " + c.path);
    ASSERT_EQ(db.error().causes().size(), 1u) << db.error().report();
    EXPECT_EQ(db.error().causes()[0], c.cause);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().string());
    // The message is evaluated only when the expectation fails, so `front()` is not called on an
    // empty vector.
    EXPECT_TRUE(left.empty()) << c.path << " left " << left.front();
    // Clears leftovers so that one failing case does not make the following ones fail too.
    for (const auto& path : left) std::filesystem::remove_all(path);
  }
}

TEST(Database, FileThatIsNotADatabaseFailsAtTheFirstPragma) {
  TempDir dir;
  // 4096 bytes without SQLite's file header. SQLite reads the file lazily, so opening succeeds and
  // the first statement that needs the content fails; the error therefore has no "failed to open"
  // message.
  std::ofstream(dir / "junk.db") << std::string(4096, 'j');
  auto db = open_database(dir / "junk.db", 16);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "file is not a database");
  EXPECT_TRUE(db.error().causes().empty());
}

TEST(Database, KeepsAtMostFourIdleConnections) {
  TempDir dir;
  auto db = open_database(dir / "qb.db", 16);
  ASSERT_TRUE(db);
  {
    std::vector<PooledConnection> leases;
    // All five leases are held at once, so the pool has to go beyond its one idle connection. When
    // the vector is destroyed, four connections are kept and the fifth is closed.
    for (int i = 0; i < 5; ++i) {
      auto lease = db->lease();
      ASSERT_TRUE(lease);
      leases.push_back(std::move(*lease));
    }
    EXPECT_EQ(db->idle_connections(), 0u);
  }
  EXPECT_EQ(db->idle_connections(), 4u);
}

TEST(Database, ReusesTheMostRecentlyReturnedConnection) {
  TempDir dir;
  auto db = open_database(dir / "qb.db", 16);
  ASSERT_TRUE(db);
  {
    auto lease = db->lease();
    ASSERT_TRUE(lease);
    mark(**lease);
  }
  auto again = db->lease();
  ASSERT_TRUE(again);
  EXPECT_TRUE(is_marked(**again));
  // A copy of the handle shares the pool.
  Database copy = *db;
  // Returned before the copy leases; otherwise the pool would be empty and the copy would get a
  // new, unmarked connection.
  again->release();
  auto from_copy = copy.lease();
  ASSERT_TRUE(from_copy);
  EXPECT_TRUE(is_marked(**from_copy));
}

TEST(Database, ConnectionWithOpenTransactionIsClosedAndRolledBack) {
  TempDir dir;
  auto db = open_database(dir / "qb.db", 16);
  ASSERT_TRUE(db);
  {
    auto lease = db->lease();
    ASSERT_TRUE(lease);
    mark(**lease);
    ASSERT_TRUE((*lease)->execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE((*lease)->execute("UPDATE preview_bootstrap_state SET entries = 7"));
  }
  // The pool held no other connection, so zero means the returned one was closed instead of kept.
  EXPECT_EQ(db->idle_connections(), 0u);
  auto lease = db->lease();
  ASSERT_TRUE(lease);
  // The missing marker proves this is a new connection, so the value read below comes from the
  // file and not from the old transaction.
  EXPECT_FALSE(is_marked(**lease));
  auto stmt = (*lease)->prepare("SELECT entries FROM preview_bootstrap_state");
  ASSERT_TRUE(stmt && *stmt->step());
  // 0 is the value from the schema; 7 would mean the update had been committed.
  EXPECT_EQ(stmt->column_int64(0), 0);
}

TEST(Database, ReleaseRemovesTheProgressHandler) {
  TempDir dir;
  auto db = open_database(dir / "qb.db", 16);
  ASSERT_TRUE(db);
  {
    auto lease = db->lease();
    ASSERT_TRUE(lease);
    mark(**lease);
    (*lease)->set_progress_handler([] { return true; });
    // SQLite calls a progress handler only after a number of virtual machine steps, so the query
    // counts to 100000 to run long enough to be interrupted.
    auto interrupted = (*lease)->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 100000) "
        "SELECT count(*) FROM n");
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error().message(), "interrupted");
  }
  EXPECT_EQ(db->idle_connections(), 1u);
  auto lease = db->lease();
  ASSERT_TRUE(lease);
  // The marker shows it is the same connection, so the handler was removed from it and did not
  // vanish with a closed one.
  EXPECT_TRUE(is_marked(**lease));
  EXPECT_FALSE((*lease)->has_progress_handler());
  EXPECT_TRUE(
      (*lease)->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 100000) "
                        "SELECT count(*) FROM n"));
}

TEST(Database, InjectedFaultFailsTheChosenStatementOnly) {
  TempDir dir;
  auto db = open_database(dir / "qb.db", 16);
  ASSERT_TRUE(db);
  // The hook sees each statement's text: a returned code makes that statement fail, `nullopt` lets
  // it run. The exact comparison with "COMMIT" leaves the update and the later rollback untouched.
  db->set_statement_fault([](std::string_view sql) -> std::optional<int> {
    if (sql == "COMMIT") return 10;  // SQLITE_IOERR
    return std::nullopt;
  });
  auto lease = db->lease();
  ASSERT_TRUE(lease);
  {
    auto tx = Transaction::begin(**lease, TransactionKind::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*lease)->execute("UPDATE preview_bootstrap_state SET entries = 3"));
    auto committed = tx->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), "disk I/O error");
    // The failed commit leaves the transaction open, so there is still something to roll back.
    EXPECT_FALSE((*lease)->autocommit());
  }
  // Leaving the block destroyed `tx`, which rolled the transaction back and made the connection
  // usable again.
  EXPECT_TRUE((*lease)->autocommit());
  auto stmt = (*lease)->prepare("SELECT entries FROM preview_bootstrap_state");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_int64(0), 0);
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// Several processes may start on a new database file at once: each switches it to WAL and migrates.
TEST(Database, ConcurrentOpeningOfANewFileSucceeds) {
  TempDir dir;
  // The race exists only while the file is new, so each round uses a directory of its own.
  for (int round = 0; round < 10; ++round) {
    auto path = dir / ("race" + std::to_string(round) + "/qb.db");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes just its own element and no lock is
    // needed.
    std::vector<std::string> errors(4);
    for (int t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop goes on changing it; what is captured by
      // reference outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
        auto db = open_database(path, 16);
        if (!db) errors[t] = db.error().report();
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors, std::vector<std::string>(4)) << "round " << round;
  }
}

// A server's opening outlasts another connection's write transaction, however long, and ends when asked to.
// The opening's waiter as the test sees it: `poll` is its `stopped`, asked each time it waits again.
class WaitProbe {
 public:
  // Counts as waited once the polls span `enough`.
  explicit WaitProbe(std::chrono::milliseconds enough) : enough_(enough) {}

  // Runs on the opening's thread. Time counts from the first poll: with `enough` at 300 ms, a poll
  // 300 ms or more after the first sets `waited_`; with 0, the first poll does. The answer tells
  // the opening whether to give up.
  bool poll() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!first_) first_ = now;
    if (now - *first_ >= enough_) waited_ = true;
    changed_.notify_all();
    return stop_;
  }
  // Without this wake-up, an opening that ends before it has polled for long enough would leave
  // the test waiting forever.
  void ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  // Nobody sleeps on `stop_`, so there is no notification; the opening sees it at its next poll.
  void stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // true once the opening has waited long enough, false when it ended first.
  bool wait_for_the_wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waited_ || ended_; });
    return waited_;
  }

 private:
  const std::chrono::milliseconds enough_;
  // Guards the optional and the flags below, which the opening's thread and the test's thread
  // share.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> first_;
  bool waited_ = false;
  bool ended_ = false;
  bool stop_ = false;
};

// A writer holds its lock well past the busy timeout (made short here, where a one-shot opening gives up): the
// waiting opening goes on until the lock is free; asked to stop, it fails with the busy error. Under an exclusive
// lock on a file in rollback-journal mode even the connection's first settings wait.
TEST(Database, WaitingOpeningOutlastsAWriterAndStopsWhenAsked) {
  constexpr auto busy_timeout = std::chrono::milliseconds(100);
  struct Case {
    const char* name;
    const char* journal_mode;
    const char* begin;
  };
  // `BEGIN IMMEDIATE` on a WAL file blocks other writers but not readers; `BEGIN EXCLUSIVE` with a
  // rollback journal blocks readers as well.
  const Case cases[] = {
      {"reserved lock on a WAL file", "WAL", "BEGIN IMMEDIATE"},
      {"exclusive lock on a rollback-journal file", "DELETE", "BEGIN EXCLUSIVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "qb.db";
    ASSERT_TRUE(open_database(path, 16));
    // Opened directly instead of through a pool, so it stands for an unrelated user of the file.
    auto other = Connection::open(path, OpenMode::read_write_create);
    ASSERT_TRUE(other);
    // Sets the journal mode each time, because an opening switches the file to WAL and the second
    // half needs the case's own mode again.
    const auto hold_lock = [&] {
      return (*other)->execute(std::string("PRAGMA journal_mode = ") + c.journal_mode) && (*other)->execute(c.begin);
    };
    // The thread holds references to `probe` and `opened`, so it must be joined before either goes
    // away. `opened` is filled before `ended()` is signalled.
    const auto open_waiting = [&](WaitProbe& probe, std::optional<Result<Database>>& opened) {
      return std::thread([&] {
        opened.emplace(open_database(path, 16, WriterWait{[&probe] { return probe.poll(); }}, busy_timeout));
        probe.ended();
      });
    };

    ASSERT_TRUE(hold_lock());
    std::optional<Result<Database>> opened;
    {
      // 3 * 100 ms = 300 ms of polling, well past the point where the busy timeout alone would
      // have given up.
      WaitProbe probe(3 * busy_timeout);
      std::thread opener = open_waiting(probe, opened);
      // Kept until after the join, because the failure message reads `opened`, which the other
      // thread writes.
      const bool waited = probe.wait_for_the_wait();
      ASSERT_TRUE((*other)->execute("COMMIT"));
      opener.join();
      ASSERT_TRUE(waited) << "the opening ended first: "
                          << (*opened ? std::string("opened") : opened->error().report());
    }
    ASSERT_TRUE(*opened) << opened->error().report();
    // The connection goes to the pool with the database's busy timeout, not with the opening's waiter.
    {
      auto lease = (*opened)->lease();
      ASSERT_TRUE(lease);
      EXPECT_EQ(pragma_int(**lease, "busy_timeout"), busy_timeout.count());
      EXPECT_EQ(pragma_text(**lease, "journal_mode"), "wal");
    }
    // Closes the waiting side's connections; SQLite can leave WAL mode only when no other
    // connection has the file open.
    opened.reset();

    ASSERT_TRUE(hold_lock());
    {
      // With 0 ms the first poll already counts as waited, so the stop request comes while the
      // lock is still held.
      WaitProbe probe(std::chrono::milliseconds(0));
      std::thread opener = open_waiting(probe, opened);
      ASSERT_TRUE(probe.wait_for_the_wait());
      probe.stop();
      opener.join();
    }
    ASSERT_FALSE(*opened);
    EXPECT_EQ(opened->error().report(), "database is locked");
    ASSERT_TRUE((*other)->execute("ROLLBACK"));
  }
}

}  // namespace
}  // namespace qb
