/*
 * Wraps the SQLite C API in owning objects. A Connection owns the database handle and a cache of
 * idle prepared statements; a Statement holds one prepared statement and on destruction returns it
 * to that cache or finalizes it. Statement and Transaction keep a pointer to their connection,
 * which must therefore outlive them and stay at its address. Bind calls can be chained because
 * they store the first error, and step reports it before anything runs. Both step and the batch
 * path through execute ask the connection for an injected fault first.
 */
#include "db/connection.hpp"

#include <climits>

#include <fmt/format.h>
#include <sqlite3.h>

#include "config/config.hpp"

namespace qb {

namespace {

// Idle prepared statements kept per connection; more are finalized when handed back.
constexpr std::size_t statement_cache_limit = 64;

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::integer:
      return "integer";
    case ColumnType::real:
      return "real";
    case ColumnType::text:
      return "text";
    case ColumnType::blob:
      return "blob";
    case ColumnType::null:
      return "null";
  }
  return "null";
}

// The text comes from the code alone, since SQLite itself has not failed and its handle holds no
// matching message.
Error injected_error(int code) { return Error(sqlite3_errstr(code)); }

}  // namespace

// The handle's message describes its latest failure, so it is used only if its extended code
// equals this one. Otherwise, or without a handle, the generic text for the code is returned.
Error sqlite_error(sqlite3* db, int code) {
  if (db != nullptr && sqlite3_extended_errcode(db) == code) return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(code));
}

// ---- Statement ----

Statement::Statement(Connection* connection, sqlite3_stmt* stmt, std::optional<std::string> cache_key)
    : connection_(connection), stmt_(stmt), cache_key_(std::move(cache_key)) {}

// Leaves the source with a null stmt_, which makes its finish a no-op, so the prepared statement
// is released once.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_key_(std::move(other.cache_key_)),
      started_(other.started_),
      bind_error_(other.bind_error_),
      bind_message_(std::move(other.bind_message_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Must come before connection_ is overwritten, because the old statement belongs to the old
    // connection's cache.
    finish();
    connection_ = other.connection_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_key_ = std::move(other.cache_key_);
    started_ = other.started_;
    bind_error_ = other.bind_error_;
    bind_message_ = std::move(other.bind_message_);
  }
  return *this;
}

Statement::~Statement() { finish(); }

// A null stmt_ marks a statement that was moved from or already finished. Only statements from
// prepare_cached carry a key; the others are finalized.
void Statement::finish() {
  if (stmt_ == nullptr) return;
  if (cache_key_) {
    connection_->give_back(std::move(*cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

// Keeps the first failure of a chain and copies its message now, since later SQLite calls on the
// handle can replace it.
void Statement::remember_bind_error(int rc) {
  if (rc == SQLITE_OK || bind_error_ != 0) return;
  bind_error_ = rc;
  bind_message_ = sqlite_error(connection_->db_, rc).message();
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  remember_bind_error(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view need not outlive this call.
  // The same holds for blobs.
  remember_bind_error(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  // A null pointer would bind NULL; an empty blob must stay a blob.
  static const char empty = 0;
  const char* data = bytes.empty() ? &empty : bytes.data();
  remember_bind_error(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  remember_bind_error(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_pointer(int index, void* pointer, const char* type) {
  // No destructor is passed, so ownership stays with the caller and the pointer must remain valid
  // while it is bound.
  remember_bind_error(sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr));
  return *this;
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
  if (bind_error_ != 0) return Error(bind_message_);
  // The fault hook is asked once per run, not once per row; reset makes the next run ask again.
  if (!started_) {
    started_ = true;
    if (auto code = connection_->injected_fault(sql())) return injected_error(*code);
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(connection_->db_, rc);
}

// Steps to the end and discards any rows. Stopping at the first row could leave the statement
// unfinished.
Status Statement::run() {
  while (true) {
    bool row = QB_TRY(step());
    if (!row) return {};
  }
}

// Bound values and a remembered bind error both survive. SQLite's return code is ignored because
// it only repeats the error of the last step.
void Statement::reset() {
  sqlite3_reset(stmt_);
  started_ = false;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::integer;
    case SQLITE_FLOAT:
      return ColumnType::real;
    case SQLITE_TEXT:
      return ColumnType::text;
    case SQLITE_BLOB:
      return ColumnType::blob;
    default:
      return ColumnType::null;
  }
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

// The view points into SQLite's memory and ends with the next step, reset or release of the
// statement. The text is fetched before its length so that the length counts UTF-8 bytes after any
// conversion. NULL comes back as an empty view, as does empty text; get_text tells them apart.
std::string_view Statement::column_text(int index) const {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::string_view Statement::column_blob(int index) const {
  // SQLite returns a null pointer for a zero-length blob as well as for NULL.
  auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

Error Statement::column_type_error(int index, ColumnType expected) const {
  if (index < 0 || index >= column_count()) return Error(fmt::format("invalid column index: {}", index));
  return Error(fmt::format("invalid column type at index {} ({}): expected {}, found {}", index, column_name(index),
                           type_name(expected), type_name(column_type(index))));
}

// Unlike column_int64, which lets SQLite convert, this demands the stored type: a text value "5"
// is an error, not 5.
Result<std::int64_t> Statement::get_int64(int index) const {
  if (index >= column_count() || column_type(index) != ColumnType::integer) {
    return column_type_error(index, ColumnType::integer);
  }
  return column_int64(index);
}

Result<std::string_view> Statement::get_text(int index) const {
  if (index >= column_count() || column_type(index) != ColumnType::text) {
    return column_type_error(index, ColumnType::text);
  }
  return column_text(index);
}

Result<std::string_view> Statement::get_blob(int index) const {
  if (index >= column_count() || column_type(index) != ColumnType::blob) {
    return column_type_error(index, ColumnType::blob);
  }
  return column_blob(index);
}

std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text != nullptr ? text : "";
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  std::string context = "failed to open " + display_path(path);
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) return Error("path contains a NUL byte").context(std::move(context));
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking for the connection, so two threads must not
  // use it at the same time.
  int flags = mode == OpenMode::read_only
                  ? SQLITE_OPEN_READONLY
                  : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still yield a handle. Its message has to be copied before the close, which
    // frees it.
    Error error = db != nullptr ? Error(sqlite3_errmsg(db)) : Error(sqlite3_errstr(rc));
    sqlite3_close(db);
    return std::move(error).context(std::move(context));
  }
  // SQLite opens a file it may not write read-only without a word; the first write would then fail with a
  // message that names no file.
  if (mode == OpenMode::read_write_create && sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close(db);
    return Error("database file is read-only").context(std::move(context));
  }
  // Makes SQLite calls return extended codes, which sqlite_error compares with the handle's
  // extended code.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // Idle statements are finalized before the handle goes. If a statement were still out,
  // sqlite3_close_v2 would postpone the real close until it is finalized.
  for (auto& [sql, stmts] : cache_) {
    for (auto* stmt : stmts) sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db_);
}

std::optional<int> Connection::injected_fault(std::string_view sql) const {
  if (!fault_ || !*fault_) return std::nullopt;
  // Statements of a batch carry the white space before them.
  auto first = sql.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  sql.remove_prefix(first);
  // The text has a non-blank character at this point, so find_last_not_of finds one. For "\n
  // COMMIT \n" the hook sees "COMMIT".
  sql.remove_suffix(sql.size() - 1 - sql.find_last_not_of(" \t\r\n"));
  return (*fault_)(sql);
}

// Compiles the first statement only and sets tail to the text after it: for "A; B" that is " B".
// Blank text or a lone comment gives a null statement without an error, which callers must check.
Result<sqlite3_stmt*> Connection::prepare_raw(std::string_view sql, std::string_view* tail) {
  // SQLite takes the length as an int, so a longer text has to be refused before the cast.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return Error(sqlite3_errstr(SQLITE_TOOBIG));
  sqlite3_stmt* stmt = nullptr;
  const char* end = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &end);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqlite_error(db_, rc);
  }
  if (tail != nullptr) *tail = sql.substr(static_cast<std::size_t>(end - sql.data()));
  return stmt;
}

// Runs a batch statement by statement and stops at the first error. It opens no transaction of its
// own, so earlier statements keep their effect unless the caller has one open.
Status Connection::execute(std::string_view sql) {
  while (true) {
    std::string_view tail;
    sqlite3_stmt* raw = QB_TRY(prepare_raw(sql, &tail));
    if (raw == nullptr) return {};  // only white space or comments were left
    Statement stmt(this, raw, std::nullopt);
    QB_TRY(stmt.run());
    sql = tail;
  }
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = QB_TRY(prepare_raw(sql, nullptr));
  if (raw == nullptr) return Error("empty SQL statement");
  return Statement(this, raw, std::nullopt);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  // A statement leaves the cache while in use. Two live uses of the same SQL therefore get
  // separate prepared statements, and both may come back under one key.
  if (it != cache_.end() && !it->second.empty()) {
    sqlite3_stmt* raw = it->second.back();
    it->second.pop_back();
    --cached_count_;
    return Statement(this, raw, std::move(key));
  }
  sqlite3_stmt* raw = QB_TRY(prepare_raw(sql, nullptr));
  if (raw == nullptr) return Error("empty SQL statement");
  return Statement(this, raw, std::move(key));
}

void Connection::give_back(std::string key, sqlite3_stmt* stmt) {
  // Ends any unfinished read and drops the old values, so the next user starts with all parameters
  // NULL.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // The limit covers the idle statements of all SQL texts together, not each text.
  if (cached_count_ >= statement_cache_limit) {
    sqlite3_finalize(stmt);
    return;
  }
  cache_[std::move(key)].push_back(stmt);
  ++cached_count_;
}

Status Connection::set_busy_timeout(int millis) {
  int rc = sqlite3_busy_timeout(db_, millis);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return {};
}

int Connection::extended_error_code() const { return sqlite3_extended_errcode(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// A nonzero result makes SQLite abort the running statement, and step then returns the interrupt
// error.
int Connection::progress_trampoline(void* self) {
  auto* connection = static_cast<Connection*>(self);
  return connection->progress_ && connection->progress_() ? 1 : 0;
}

void Connection::set_progress_handler(std::function<bool()> interrupt) {
  progress_ = std::move(interrupt);
  // Called about every 1000 virtual machine instructions. SQLite keeps the raw this pointer.
  sqlite3_progress_handler(db_, 1000, &Connection::progress_trampoline, this);
}

void Connection::clear_progress_handler() {
  // Unregister first, so that SQLite no longer calls in when the function is cleared.
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  progress_ = nullptr;
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
  // Immediate takes the write lock now, so contention shows up here; deferred takes locks only
  // when a statement needs them.
  QB_TRY(connection.execute(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(connection);
}

Status Transaction::commit() {
  QB_ASSERT(connection_ != nullptr);
  Status status = connection_->execute("COMMIT");
  // Only a successful commit lets go of the connection. After a failed one, such as a busy
  // database, the transaction can be committed again or rolled back.
  if (status) connection_ = nullptr;
  return status;
}

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  rollback_if_open(*connection_);
  connection_ = nullptr;
}

void rollback_if_open(Connection& connection) {
  // SQLite ends the transaction itself after some errors, such as a full disk; autocommit is then
  // on again and a ROLLBACK would fail.
  if (!connection.autocommit()) (void)connection.execute("ROLLBACK");
}

}  // namespace qb
