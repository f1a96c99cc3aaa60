// The floor for the summary import: the same NDJSON rows inserted straight through SQLite, 10,000 per
// transaction, with the full-text triggers off and one rebuild at the end. Prints rows per second.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "common/info_hash.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"

namespace {

// Also accepts SQLITE_DONE and SQLITE_ROW, because the result of sqlite3_step passes through here
// and a finished INSERT returns SQLITE_DONE. Anything else prints SQLite's message and ends the
// process with status 1.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATABASE NDJSON\n", argv[0]);
    return 2;
  }
  auto opened = qb::open_database(argv[1], 16);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().report().c_str());
    return 1;
  }
  {
    // The block gives the lease back before the second, raw connection below starts its own write
    // transactions.
    auto lease = opened->lease();
    if (!lease || !qb::drop_fts_triggers(**lease)) return 1;
  }
  sqlite3* db = nullptr;
  check(sqlite3_open(argv[1], &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384", nullptr, nullptr, nullptr), db,
        "pragma");
  sqlite3_stmt* insert = nullptr;
  // Prepared once and reused for every row. ?5 fills both first_seen_at and updated_at.
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO torrents (info_hash, name, total_size, file_count, category, source, paths, "
                           "first_seen_at, updated_at, seeders, leechers) VALUES (?1, ?2, ?3, 0, ?4, 'import', '', "
                           "?5, ?5, ?6, ?7)",
                           -1, &insert, nullptr),
        db, "prepare");

  // The clock covers reading and parsing the NDJSON too, not just the SQLite calls.
  auto start = std::chrono::steady_clock::now();
  std::ifstream in(argv[2]);
  std::string line;
  long long rows = 0;
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    auto hash = qb::parse_info_hash(j["info_hash"].get<std::string>());
    if (!hash) return 1;
    auto bytes = hash->as_bytes();
    auto name = j["name"].get<std::string>();
    auto category = j["category"].get<std::string>();
    auto first_seen = j["first_seen_at"].get<std::string>();
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement doesn't depend on buffers
    // that end with this iteration.
    sqlite3_bind_blob(insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(j["total_size"].get<std::uint64_t>()));
    sqlite3_bind_text(insert, 4, category.data(), static_cast<int>(category.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, first_seen.data(), static_cast<int>(first_seen.size()), SQLITE_TRANSIENT);
    // A row without the key counts as 0.
    sqlite3_bind_int64(insert, 6, j.value("seeders", 0));
    sqlite3_bind_int64(insert, 7, j.value("leechers", 0));
    check(sqlite3_step(insert), db, "insert");
    // A stepped statement must be reset before it can be bound again; the old bindings survive
    // that, but the next row overwrites all seven.
    sqlite3_reset(insert);
    // With 25,000 rows this commits after 10,000 and 20,000; the last 5,000 stay in the open
    // transaction.
    if (++rows % 10000 == 0) {
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
      check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    }
  }
  double insert_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "inserts done in %.2f s\n", insert_seconds);
  // With the triggers off the index knows nothing of the new rows, so it is rebuilt here, in the
  // transaction of the last batch.
  check(sqlite3_exec(db, "INSERT INTO torrent_fts(torrent_fts) VALUES('rebuild')", nullptr, nullptr, nullptr), db,
        "rebuild");
  // A transaction is open even when the row count is a multiple of 10,000, since each COMMIT in
  // the loop is followed by a BEGIN.
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  // Must come before sqlite3_close, which refuses to close a connection with an unfinalized
  // statement.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  {
    auto lease = opened->lease();
    if (!lease || !qb::create_fts_triggers(**lease)) return 1;
  }
  // Unlike insert_seconds, this includes the rebuild and the triggers' creation: 30,000 rows in 2
  // s print 15000.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("floor rows=%lld seconds=%.2f rows_per_second=%.0f\n", rows, seconds, rows / seconds);
  return 0;
}
