#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.hpp"
#include "db/connection.hpp"

namespace qb {

// The search store's handle: a lock around an optional store. Defined by the search store.
class SearchIndexSlot;

namespace detail {
class ConnectionPool;
}

struct WriterWait;

// A connection leased from the pool for one unit of work. Releasing it (explicitly or when the lease
// ends) gives the connection back when no transaction is open and fewer than 4 are idle, else closes it.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection() { release(); }

  Connection& connection() const;
  Connection& operator*() const { return connection(); }
  Connection* operator->() const { return &connection(); }

  // return_connection: never fails; a second call does nothing.
  void release();

 private:
  friend class Database;
  PooledConnection(std::shared_ptr<detail::ConnectionPool> pool, std::unique_ptr<Connection> connection);

  std::shared_ptr<detail::ConnectionPool> pool_;
  std::unique_ptr<Connection> connection_;
};

// How long a statement waits for another connection's lock before it fails with SQLite's busy error.
inline constexpr std::chrono::milliseconds default_busy_timeout{5000};

// The storage handle every part touching the database receives. Copies share the path, the pool of
// idle connections, the cache size and the busy timeout; the search slot is copied with the handle.
class Database {
 public:
  // An empty pool and no search slot; opens nothing.
  Database(std::filesystem::path path, std::uint32_t cache_size_mib,
           std::chrono::milliseconds busy_timeout = default_busy_timeout);

  const std::filesystem::path& path() const;
  std::uint32_t cache_size_mib() const;
  std::chrono::milliseconds busy_timeout() const;

  // lease_connection: the most recently returned idle connection, else a newly opened one.
  Result<PooledConnection> lease() const;
  std::size_t idle_connections() const;

  // Absent with the sqlite search backend. Set once, before the handle is copied anywhere else.
  const std::shared_ptr<SearchIndexSlot>& search_slot() const { return search_slot_; }
  void set_search_slot(std::shared_ptr<SearchIndexSlot> slot) { search_slot_ = std::move(slot); }

  // A turn for a write transaction of this process. Writers that take turns here wait in line instead of in
  // SQLite's busy handler, whose sleeps of up to 100 ms let one waiter miss release after release until its
  // busy timeout runs out. Waits at most the busy timeout; after that the lock comes back empty and SQLite's
  // own lock decides alone.
  std::unique_lock<std::timed_mutex> write_turn() const;

  // Test seam: every connection leased from now on consults `fault` before each statement's first step.
  void set_statement_fault(StatementFault fault);

 private:
  friend Result<Database> open_database(const std::filesystem::path&, std::uint32_t, const std::optional<WriterWait>&,
                                        std::chrono::milliseconds);

  std::shared_ptr<detail::ConnectionPool> pool_;
  std::shared_ptr<SearchIndexSlot> search_slot_;
};

inline Result<PooledConnection> lease_connection(const Database& database) { return database.lease(); }

// How a long-running process opens the database: a lock another connection holds (a bulk import, a shell's
// open transaction, an exclusive lock on a file in rollback-journal mode) is waited for as long as it lasts, from
// the first connection's first setting to the end of the migration, with a WARN once the wait passes the busy
// timeout and then now and then, instead of failing. `stopped` is asked every few milliseconds; once it answers
// true the opening fails with the busy error.
struct WriterWait {
  std::function<bool()> stopped;
};

// The start-up opening sequence: checks the cache size, creates the parent directory, switches the file
// to WAL on the first connection, migrates the schema and keeps that connection idle. Without `wait`, a lock
// held past the busy timeout fails the opening.
Result<Database> open_database(const std::filesystem::path& path, std::uint32_t cache_size_mib,
                               const std::optional<WriterWait>& wait = std::nullopt,
                               std::chrono::milliseconds busy_timeout = default_busy_timeout);

}  // namespace qb
