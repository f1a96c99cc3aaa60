#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qb {

class Connection;

// Lets a test make chosen statements fail: called with the SQL text of a statement (surrounding white
// space removed) before its first step; a value is the SQLite result code that statement then fails with.
using StatementFault = std::function<std::optional<int>(std::string_view sql)>;

// The error of the last failed call on `db`: its message, or the text of `code` when SQLite kept none.
Error sqlite_error(sqlite3* db, int code);

enum class ColumnType { integer, real, text, blob, null };

// A prepared statement. Binding errors are kept and reported by the next step. One borrowed from the
// connection's cache goes back to it, reset and unbound, when this handle ends.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_null(int index);
  // A pointer that only SQL functions expecting `type` (a static string) can read; the caller keeps it alive.
  Statement& bind_pointer(int index, void* pointer, const char* type);

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  // Back to the start, bindings kept.
  void reset();

  int column_count() const;
  ColumnType column_type(int index) const;
  std::string column_name(int index) const;
  // Unchecked reads; the views stay valid until the next step or reset.
  std::int64_t column_int64(int index) const;
  std::string_view column_text(int index) const;
  std::string_view column_blob(int index) const;

  // Reads that fail with the column-type error unless the value has that storage class.
  Result<std::int64_t> get_int64(int index) const;
  Result<std::string_view> get_text(int index) const;
  Result<std::string_view> get_blob(int index) const;
  Error column_type_error(int index, ColumnType expected) const;

  std::string_view sql() const;
  Connection& connection() const { return *connection_; }

 private:
  friend class Connection;
  Statement(Connection* connection, sqlite3_stmt* stmt, std::optional<std::string> cache_key);
  void remember_bind_error(int rc);
  void finish();

  Connection* connection_;
  sqlite3_stmt* stmt_;
  std::optional<std::string> cache_key_;  // present when the statement goes back to the cache
  bool started_ = false;
  int bind_error_ = 0;
  std::string bind_message_;
};

enum class OpenMode {
  read_write_create,  // read-write, file created when missing, URI names allowed
  read_only,
};

// One SQLite connection, used by one thread at a time. Extended result codes are on.
class Connection {
 public:
  // "failed to open <path>" with the SQLite error as cause, or with "database file is read-only" when a
  // read-write opening could only read.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, OpenMode mode);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs every statement of `sql` in order, discarding rows.
  Status execute(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Reuses a statement prepared earlier on this connection with the same text.
  Result<Statement> prepare_cached(std::string_view sql);

  Status set_busy_timeout(int millis);
  // The extended result code of the last failed call on this connection.
  int extended_error_code() const;
  bool autocommit() const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;

  // At most one handler; SQLite calls it every 1000 virtual-machine instructions and interrupts the
  // running statement once it answers true.
  void set_progress_handler(std::function<bool()> interrupt);
  void clear_progress_handler();
  bool has_progress_handler() const { return static_cast<bool>(progress_); }

  void set_statement_fault(std::shared_ptr<const StatementFault> fault) { fault_ = std::move(fault); }

  sqlite3* handle() const { return db_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> prepare_raw(std::string_view sql, std::string_view* tail);
  std::optional<int> injected_fault(std::string_view sql) const;
  void give_back(std::string key, sqlite3_stmt* stmt);
  static int progress_trampoline(void* self);

  sqlite3* db_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> cache_;
  std::size_t cached_count_ = 0;
  std::function<bool()> progress_;
  std::shared_ptr<const StatementFault> fault_;
};

enum class TransactionKind { deferred, immediate };

// An explicit transaction: "BEGIN DEFERRED" or "BEGIN IMMEDIATE". Ending without commit rolls back
// when the connection is still inside a transaction, ignoring the rollback's own error.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection, TransactionKind kind = TransactionKind::deferred);
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  Status commit();
  void rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// "ROLLBACK" when the connection is inside a transaction; its error is ignored.
void rollback_if_open(Connection& connection);

}  // namespace qb
