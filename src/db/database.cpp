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
  ConnectionPool(std::filesystem::path path, std::uint32_t cache_size_mib)
      : path(std::move(path)), cache_size_mib(cache_size_mib) {}

  static constexpr std::size_t idle_limit = 4;

  const std::filesystem::path path;
  const std::uint32_t cache_size_mib;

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

constexpr int busy_timeout_millis = 5000;

Result<std::unique_ptr<Connection>> open_pooled_connection(const detail::ConnectionPool& pool) {
  auto connection = QB_TRY(Connection::open(pool.path, OpenMode::read_write_create));
  QB_TRY(connection->set_busy_timeout(busy_timeout_millis));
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

using Clock = std::chrono::steady_clock;

constexpr auto writer_poll = std::chrono::milliseconds(20);
constexpr auto writer_warning_interval = std::chrono::seconds(60);

// Waits out another connection's lock while the database is opened, for as long as the lock is held. SQLite asks
// `on_busy` while a statement meets the lock; the journal-mode change, which SQLite answers with SQLITE_BUSY without
// asking, calls `keep_waiting` itself.
class WriterWaiter {
 public:
  explicit WriterWaiter(const WriterWait& wait) : wait_(wait) {}

  // false once the caller wants to stop, else true after a short sleep. `attempts` is 0 when a new wait begins.
  bool keep_waiting(int attempts) {
    if (wait_.stopped && wait_.stopped()) return false;
    const auto now = Clock::now();
    if (attempts == 0 || !since_) since_ = now;
    // Where a one-shot command gives up, a WARN says why nothing happens; then one a minute, not a flood.
    const auto waited = now - *since_;
    if (waited >= std::chrono::milliseconds(busy_timeout_millis) &&
        (!warned_ || now - *warned_ >= writer_warning_interval)) {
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
  std::optional<Clock::time_point> since_;
  std::optional<Clock::time_point> warned_;
};

// SQLite answers a journal-mode change that meets another connection's lock with SQLITE_BUSY at once,
// without its busy handler, so processes starting together on a new file would fail here. Retry for as
// long as the busy timeout would have waited, or for as long as `waiter` waits.
Status enable_wal(Connection& connection, WriterWaiter* waiter) {
  auto deadline = Clock::now() + std::chrono::milliseconds(busy_timeout_millis);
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

// The first connection's WAL switch and migration, waiting for other writers when asked to.
Status prepare_file(Connection& connection, const std::optional<WriterWait>& wait) {
  if (!wait) {
    QB_TRY(enable_wal(connection, nullptr));
    return migrate_schema(connection);
  }
  WriterWaiter waiter(*wait);
  sqlite3_busy_handler(connection.handle(), &WriterWaiter::on_busy, &waiter);
  Status status = enable_wal(connection, &waiter);
  if (status) status = migrate_schema(connection);
  // The waiter ends here; the connection goes on to the pool with the usual busy timeout.
  sqlite3_busy_handler(connection.handle(), nullptr, nullptr);
  QB_TRY(connection.set_busy_timeout(busy_timeout_millis));
  return status;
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

Database::Database(std::filesystem::path path, std::uint32_t cache_size_mib)
    : pool_(std::make_shared<detail::ConnectionPool>(std::move(path), cache_size_mib)) {}

const std::filesystem::path& Database::path() const { return pool_->path; }

std::uint32_t Database::cache_size_mib() const { return pool_->cache_size_mib; }

std::size_t Database::idle_connections() const { return pool_->idle_count(); }

std::unique_lock<std::timed_mutex> Database::write_turn() const {
  std::unique_lock turn(pool_->write_turn, std::defer_lock);
  (void)turn.try_lock_for(std::chrono::milliseconds(busy_timeout_millis));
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
                               const std::optional<WriterWait>& wait) {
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
  Database database(path, cache_size_mib);
  {
    PooledConnection lease = QB_TRY(database.lease());
    QB_TRY(prepare_file(*lease, wait));
  }
  return database;
}

}  // namespace qb
