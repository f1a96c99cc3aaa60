#include "db/database.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/log.hpp"
#include "config/config.hpp"
#include "db/schema.hpp"

namespace qb {

namespace detail {

// Idle connections as a stack: the most recently returned one, with the warmest page cache, goes out next.
class ConnectionPool {
 public:
  ConnectionPool(std::filesystem::path path, std::uint32_t cache_size_mib, std::chrono::milliseconds busy_timeout)
      : path(std::move(path)), cache_size_mib(cache_size_mib), busy_timeout(busy_timeout) {}

  static constexpr std::size_t idle_limit = 4;

  const std::filesystem::path path;
  const std::uint32_t cache_size_mib;
  const std::chrono::milliseconds busy_timeout;

  std::unique_ptr<Connection> pop() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
  }

  // Gives back `connection` when there is room; otherwise it is handed back to the caller to close
  // outside the lock.
  std::unique_ptr<Connection> push(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    if (idle_.size() >= idle_limit) return connection;
    idle_.push_back(std::move(connection));
    return nullptr;
  }

  std::size_t idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

  // Shared by every copy of the handle: see Database::write_turn.
  std::timed_mutex write_turn;

  void set_fault(std::shared_ptr<const StatementFault> fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
  }
  std::shared_ptr<const StatementFault> fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::shared_ptr<const StatementFault> fault_;
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto writer_poll = std::chrono::milliseconds(20);
constexpr auto writer_warning_interval = std::chrono::seconds(60);

// Waits out another connection's lock while the database is opened, for as long as the lock is held. SQLite asks
// `on_busy` while a statement meets the lock; the journal-mode change, which SQLite answers with SQLITE_BUSY without
// asking, calls `keep_waiting` itself.
class WriterWaiter {
 public:
  WriterWaiter(const WriterWait& wait, std::chrono::milliseconds busy_timeout)
      : wait_(wait), busy_timeout_(busy_timeout) {}

  // false once the caller wants to stop, else true after a short sleep. `attempts` is 0 when a new wait begins.
  bool keep_waiting(int attempts) {
    if (wait_.stopped && wait_.stopped()) return false;
    const auto now = Clock::now();
    if (attempts == 0 || !since_) since_ = now;
    // Where a one-shot command gives up, a WARN says why nothing happens; then one a minute, not a flood.
    const auto waited = now - *since_;
    if (waited >= busy_timeout_ && (!warned_ || now - *warned_ >= writer_warning_interval)) {
      warned_ = now;
      QB_WARN(log::db, "database opening waits for another writer", {"error", sqlite3_errstr(SQLITE_BUSY)},
              {"waited_seconds", std::chrono::duration_cast<std::chrono::seconds>(waited).count()});
    }
    std::this_thread::sleep_for(writer_poll);
    return true;
  }

  static int on_busy(void* self, int attempts) {
    try {
      return static_cast<WriterWaiter*>(self)->keep_waiting(attempts) ? 1 : 0;
    } catch (...) {
      return 0;  // nothing may unwind through SQLite
    }
  }

 private:
  const WriterWait& wait_;
  const std::chrono::milliseconds busy_timeout_;
  std::optional<Clock::time_point> since_;
  std::optional<Clock::time_point> warned_;
};

// A new connection with the pool's settings. With `waiter`, every statement that meets another connection's lock
// waits through it instead of the busy timeout, from the first setting on: on a file in rollback-journal mode
// under an exclusive lock, even `synchronous` and `cache_size` wait, as they read the schema.
Result<std::unique_ptr<Connection>> open_pooled_connection(const detail::ConnectionPool& pool,
                                                           WriterWaiter* waiter = nullptr) {
  auto connection = QB_TRY(Connection::open(pool.path, OpenMode::read_write_create));
  if (waiter != nullptr) {
    sqlite3_busy_handler(connection->handle(), &WriterWaiter::on_busy, waiter);
  } else {
    QB_TRY(connection->set_busy_timeout(static_cast<int>(pool.busy_timeout.count())));
  }
  QB_TRY(
      connection->execute("PRAGMA foreign_keys = ON;"
                          "PRAGMA synchronous = NORMAL;"
                          "PRAGMA temp_store = MEMORY;"
                          "PRAGMA trusted_schema = OFF;"));
  // A negative cache size is read by SQLite as KiB.
  std::int64_t cache_kib = -static_cast<std::int64_t>(pool.cache_size_mib) * 1024;
  QB_TRY(connection->execute(fmt::format("PRAGMA cache_size = {}", cache_kib)));
  return connection;
}

// SQLite answers a journal-mode change that meets another connection's lock with SQLITE_BUSY at once,
// without its busy handler, so processes starting together on a new file would fail here. Retry for as
// long as the busy timeout would have waited, or for as long as `waiter` waits.
Status enable_wal(Connection& connection, std::chrono::milliseconds busy_timeout, WriterWaiter* waiter) {
  auto deadline = Clock::now() + busy_timeout;
  for (int attempts = 0;; ++attempts) {
    Status status = connection.execute("PRAGMA journal_mode = WAL;");
    if (status || (connection.extended_error_code() & 0xff) != SQLITE_BUSY) return status;
    if (waiter) {
      if (!waiter->keep_waiting(attempts)) return status;
      continue;
    }
    if (Clock::now() >= deadline) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<detail::ConnectionPool> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

Connection& PooledConnection::connection() const {
  QB_ASSERT(connection_ != nullptr && "leased connection");
  return *connection_;
}

void PooledConnection::release() {
  if (!connection_) return;
  std::unique_ptr<Connection> connection = std::move(connection_);
  connection->clear_progress_handler();
  connection->set_statement_fault(nullptr);
  // A connection with an open transaction is never reused; closing it rolls the transaction back.
  if (!connection->autocommit()) return;
  std::unique_ptr<Connection> surplus = pool_->push(std::move(connection));
  surplus.reset();
}

// ---- Database ----

Database::Database(std::filesystem::path path, std::uint32_t cache_size_mib, std::chrono::milliseconds busy_timeout)
    : pool_(std::make_shared<detail::ConnectionPool>(std::move(path), cache_size_mib, busy_timeout)) {}

const std::filesystem::path& Database::path() const { return pool_->path; }

std::uint32_t Database::cache_size_mib() const { return pool_->cache_size_mib; }

std::chrono::milliseconds Database::busy_timeout() const { return pool_->busy_timeout; }

std::size_t Database::idle_connections() const { return pool_->idle_count(); }

std::unique_lock<std::timed_mutex> Database::write_turn() const {
  std::unique_lock turn(pool_->write_turn, std::defer_lock);
  (void)turn.try_lock_for(pool_->busy_timeout);
  return turn;
}

void Database::set_statement_fault(StatementFault fault) {
  pool_->set_fault(fault ? std::make_shared<const StatementFault>(std::move(fault)) : nullptr);
}

Result<PooledConnection> Database::lease() const {
  std::unique_ptr<Connection> connection = pool_->pop();
  // Opening happens outside the pool lock.
  if (!connection) connection = QB_TRY(open_pooled_connection(*pool_));
  connection->set_statement_fault(pool_->fault());
  return PooledConnection(pool_, std::move(connection));
}

Result<Database> open_database(const std::filesystem::path& path, std::uint32_t cache_size_mib,
                               const std::optional<WriterWait>& wait, std::chrono::milliseconds busy_timeout) {
  if (cache_size_mib < 1 || cache_size_mib > 1024) return Error("database cache_size_mib must be between 1 and 1024");
  // Paths that cannot name a database file create nothing: a NUL byte (a directory would be cut at it) and
  // a last component that names a directory ("dir/", "dir/.", "dir/.."), which SQLite would otherwise
  // shorten to a file named like the directory.
  if (path.native().find('\0') != std::string::npos)
    return Error("path contains a NUL byte").context("failed to open " + display_path(path));
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return Error::os(EISDIR).context("failed to open " + display_path(path));
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error::os(ec.value()).context("failed to create " + display_path(parent));
  }
  Database database(path, cache_size_mib, busy_timeout);
  std::optional<WriterWaiter> waiter;
  if (wait) waiter.emplace(*wait, busy_timeout);
  WriterWaiter* waiting = waiter ? &*waiter : nullptr;
  auto connection = QB_TRY(open_pooled_connection(*database.pool_, waiting));
  QB_TRY(enable_wal(*connection, busy_timeout, waiting));
  QB_TRY(migrate_schema(*connection));
  // The waiter ends here; the connection goes on to the pool with the usual busy timeout.
  if (waiting != nullptr) QB_TRY(connection->set_busy_timeout(static_cast<int>(busy_timeout.count())));
  database.pool_->push(std::move(connection));  // the first idle connection
  return database;
}

}  // namespace qb
