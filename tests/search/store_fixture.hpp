/*
 * Gives search tests a database they can fill with torrent rows, plus helpers to turn on change
 * tracking, build an index, sync it and query it. The usual path is `track`, `insert`, `build`,
 * more changes, then `sync` and `query`. Tracking has to be on before `build` if the index is to
 * be synced later, since `sync` returns an error for an index without the database's identity. The
 * helpers take their own lease on `db_` and drop it on return, so a test can mix them with
 * connections it holds itself.
 */
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database_fixture.hpp"
#include "db/connection.hpp"
#include "search/build.hpp"
#include "search/detail/index.hpp"
#include "search/query.hpp"
#include "search/sync.hpp"
#include "search/tracking.hpp"

namespace qb::testing {

// Tests fill this by position, so the member order is part of its use: `{3, "three", "video", "",
// 0, "2024-01-01T00:00:00Z", "manual"}` reaches `source` as the seventh value.
struct Row {
  std::int64_t id;
  std::string name;
  std::string category = "video";
  std::string paths = "";
  std::int64_t seeders = 0;
  std::string updated_at = "2024-01-01T00:00:00Z";
  std::string source = "dht";
  std::int64_t total_size = 100;
  std::int64_t leechers = 0;
};

// A migrated database with helpers to write torrent rows directly and to build, sync and query the store.
class StoreTest : public DatabaseTest {
 protected:
  // Returns void because the ASSERT macros need it; a failed one leaves this helper but does not
  // stop the calling test.
  void insert(const Row& r) {
    auto lease = db_->lease();
    ASSERT_TRUE(lease);
    auto stmt = (*lease)->prepare(
        "INSERT INTO torrents(id, info_hash, name, total_size, file_count, category, source, paths, first_seen_at,"
        " updated_at, seeders, leechers) VALUES(?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, '2023-05-01T10:00:00+00:00', ?8, ?9,"
        " ?10)");
    ASSERT_TRUE(stmt);
    std::string hash(20, '\0');
    // Puts the id into the first eight bytes, lowest byte first, so that different ids get
    // different hashes: id 258 gives bytes 2, 1 and then zeros.
    for (int i = 0; i < 8; ++i) hash[static_cast<std::size_t>(i)] = static_cast<char>(r.id >> (8 * i));
    stmt->bind_int64(1, r.id).bind_blob(2, hash).bind_text(3, r.name).bind_int64(4, r.total_size);
    stmt->bind_text(5, r.category).bind_text(6, r.source).bind_text(7, r.paths).bind_text(8, r.updated_at);
    stmt->bind_int64(9, r.seeders).bind_int64(10, r.leechers);
    auto run = stmt->run();
    ASSERT_TRUE(run) << run.error().report();
  }

  // Torrents `first` to `last` named "<name> <id>" in one statement, the seeders counting 0 to 6 over the ids.
  void insert_range(std::int64_t first, std::int64_t last, std::string_view name = "tulip") {
    // Both ends are included: 3 to 5 gives rows 3, 4 and 5. The first row comes before the `i <
    // last` test, so a `last` below `first` still inserts one row. The hash is the id as 20
    // digits, which cannot equal a hash from `insert`, whose last twelve bytes are zero.
    exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
        "INSERT INTO torrents(id, info_hash, name, total_size, file_count, category, source, paths, first_seen_at,"
        " updated_at, seeders, leechers) SELECT i, CAST(printf('%020d', i) AS BLOB), '{2} ' || i, 100, 1, 'video',"
        " 'dht', '', '2023-05-01T10:00:00+00:00', '2024-01-01T00:00:00Z', i % 7, 0 FROM n",
        first, last, name));
  }

  // The files a save leaves beside its store only when it is cut off.
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".native-search-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  // Rows already in the table get no change row from this; the first write afterwards becomes
  // revision 1.
  void track() {
    auto lease = db_->lease();
    ASSERT_TRUE(lease);
    auto status = ensure_change_tracking(**lease);
    ASSERT_TRUE(status) << status.error().report();
  }

  SearchIndex build() {
    auto lease = db_->lease();
    EXPECT_TRUE(lease);
    auto transaction = Transaction::begin(**lease);
    EXPECT_TRUE(transaction);
    auto built = build_snapshot(**lease);
    EXPECT_TRUE(built) << built.error().report();
    // After a failed build the test has already been marked as failed, and an empty index lets it
    // run on to its other checks.
    return built ? std::move(*built) : finish_index(Snapshot{});
  }

  // True means the index now matches what this connection sees, false that the connection sees an
  // older state than the index holds. The transaction is declared after the lease, so it is
  // destroyed first, while the connection is still held.
  Result<bool> sync(SearchIndex& index, std::optional<CancelFlag> cancel = std::nullopt) {
    auto lease = QB_TRY(db_->lease());
    auto transaction = QB_TRY(Transaction::begin(*lease));
    return sync_search_index(index, *lease, cancel);
  }

  // The names of the hits, or "declined".
  std::vector<std::string> query(const SearchIndex& index, std::string_view text,
                                 std::optional<std::string_view> category = std::nullopt,
                                 std::optional<std::string_view> sort = std::nullopt, std::uint64_t limit = 100,
                                 std::uint64_t offset = 0) {
    auto lease = db_->lease();
    EXPECT_TRUE(lease);
    auto transaction = Transaction::begin(**lease);
    auto answer = query_search_index(index, **lease, text, category, sort, limit, offset, std::nullopt);
    EXPECT_TRUE(answer) << answer.error().report();
    if (!answer) return {"error"};
    if (!*answer) return {"declined"};
    std::vector<std::string> names;
    for (const auto& hit : **answer) names.push_back(hit.name);
    return names;
  }

  // Gives "(id, revision, text_revision)": a torrent inserted at revision 1 whose seeders then
  // change reads "(7, 2, 1)". The answer is "none" without a row, and also when the statement
  // cannot be prepared.
  std::string change_row(std::int64_t id) {
    auto lease = db_->lease();
    auto stmt = (*lease)->prepare(
        fmt::format("SELECT revision, text_revision FROM native_search_changes WHERE torrent_id = {}", id));
    if (!stmt || !*stmt->step()) return "none";
    return fmt::format("({}, {}, {})", id, stmt->column_int64(0), stmt->column_int64(1));
  }
};

}  // namespace qb::testing
