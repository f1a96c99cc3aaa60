#include "search/refresh.hpp"

#include <sqlite3.h>

#include "search/lifecycle.hpp"
#include "search/search_torrents.hpp"
#include "search/slot.hpp"
#include "search/status.hpp"
#include "search/store_file.hpp"
#include "store_fixture.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using TimePoint = SearchRefresh::TimePoint;

TEST(FoldBound, TenPercentOfTheSnapshotAndAtMostFiftyThousand) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {9, 0}, {10, 1}, {1999, 199}, {2000, 200}, {499999, 49999}, {500000, 50000}, {10000000, 50000},
  };
  for (auto [documents, bound] : cases) EXPECT_EQ(fold_bound(documents, FoldLimits{}), bound) << documents;
  EXPECT_EQ(fold_bound(1000, FoldLimits{.overlay_percent = 50, .overlay_cap = 300}), 300u);
}

// Twenty torrents named "tulip <id>", a store file built from them and loaded into the slot by the warm-up.
class Refresh : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (std::int64_t id = 1; id <= 20; ++id) {
      insert({id, fmt::format("tulip {}", id), id % 2 == 0 ? "music" : "video", "", id});
    }
    auto built = build_search_index(*db_, store(), std::nullopt);
    ASSERT_TRUE(built) << built.error().report();
    install_search_slot(*db_);
    run_search_warmup(*db_, store());
    ASSERT_EQ(state(), "ready");
  }

  std::filesystem::path store() const { return dir_ / "qb.db.search"; }
  std::string state() { return search_index_status(db_->search_slot()).state; }
  std::uint64_t overlay() {
    auto status = search_index_status(db_->search_slot());
    EXPECT_TRUE(status.counters);
    return status.counters ? status.counters->overlay_documents : 0;
  }
  std::int64_t file_revision() {
    auto loaded = load_snapshot(store());
    EXPECT_TRUE(loaded) << loaded.error().report();
    return loaded ? loaded->base.revision : -1;
  }
  std::int64_t database_revision() { return scalar("SELECT revision FROM native_search_state"); }
  void run(SearchRefresh& refresh, TimePoint now) {
    auto status = refresh.run(now);
    EXPECT_TRUE(status) << status.error().report();
  }
  // The names of the first hits by seeders, whichever engine answers.
  std::vector<std::string> names(std::string_view q, std::optional<std::string_view> category = std::nullopt) {
    auto found = search_torrents(*db_, q, category, SearchRequest{4, 0, "seeders", std::nullopt});
    EXPECT_TRUE(found) << found.error().report();
    std::vector<std::string> out;
    if (found) {
      for (const auto& hit : *found) out.push_back(hit.name);
    }
    return out;
  }

  const TimePoint t0 = TimePoint{} + 1h;
};

TEST_F(Refresh, FoldsPastTheBoundAndNoSoonerThanTheSpacing) {
  SearchRefresh refresh(*db_, store());
  exec("UPDATE torrents SET seeders = seeders + 100 WHERE id IN (1, 2)");
  run(refresh, t0);
  EXPECT_EQ(overlay(), 2u);  // at the bound (10% of 20), not past it
  EXPECT_EQ(file_revision(), 0);

  exec("UPDATE torrents SET seeders = seeders + 100 WHERE id = 3");
  run(refresh, t0);
  EXPECT_EQ(overlay(), 0u);
  EXPECT_EQ(database_revision(), 3);
  EXPECT_EQ(file_revision(), 3);
  EXPECT_EQ(names("tulip"), (std::vector<std::string>{"tulip 3", "tulip 2", "tulip 1", "tulip 20"}));

  exec("UPDATE torrents SET category = 'music' WHERE id IN (5, 7, 9)");
  run(refresh, t0 + 9min + 59s);
  EXPECT_EQ(overlay(), 3u);
  EXPECT_EQ(names("", "music"), (std::vector<std::string>{"tulip 2", "tulip 20", "tulip 18", "tulip 16"}));
  run(refresh, t0 + 10min);
  EXPECT_EQ(overlay(), 0u);
  EXPECT_EQ(file_revision(), database_revision());
  EXPECT_EQ(names("tul 9", "music"), (std::vector<std::string>{"tulip 9"}));
  // Nothing of the saves is left beside the store.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".native-search-"), std::string::npos) << entry.path();
  }
}

TEST_F(Refresh, AFailedFoldServesFromSqliteAndIsTriedAgainAfterTheSpacing) {
  SearchRefresh refresh(*db_, store());
  exec("UPDATE torrents SET seeders = 0 WHERE id IN (18, 19, 20)");
  db_->set_statement_fault([](std::string_view sql) -> std::optional<int> {
    if (sql.find("native_source_vocab") != std::string_view::npos) return SQLITE_IOERR;
    return std::nullopt;
  });
  run(refresh, t0);
  db_->set_statement_fault(nullptr);
  EXPECT_EQ(state(), "warming");
  EXPECT_EQ(file_revision(), 0);
  EXPECT_EQ(names("tulip"), (std::vector<std::string>{"tulip 17", "tulip 16", "tulip 15", "tulip 14"}));

  insert({21, "tulip new", "video", "", 99});
  run(refresh, t0 + 5min);
  EXPECT_EQ(state(), "warming");
  run(refresh, t0 + 10min);
  ASSERT_EQ(state(), "ready");
  EXPECT_EQ(overlay(), 0u);
  EXPECT_EQ(file_revision(), database_revision());
  EXPECT_EQ(names("tulip"), (std::vector<std::string>{"tulip new", "tulip 17", "tulip 16", "tulip 15"}));
}

TEST_F(Refresh, ChangesWrittenDuringTheBuildReachTheSwappedIndex) {
  SearchRefresh refresh(*db_, store());
  exec("UPDATE torrents SET seeders = seeders + 100 WHERE id IN (1, 2, 3)");
  std::int64_t built_at = -1;
  refresh.set_before_swap([&] {
    // The old index with its overlay still answers.
    EXPECT_EQ(overlay(), 3u);
    EXPECT_EQ(names("tulip"), (std::vector<std::string>{"tulip 3", "tulip 2", "tulip 1", "tulip 20"}));
    built_at = database_revision();
    exec("DELETE FROM torrents WHERE id = 3");
    insert({30, "tulip late", "video", "", 500});
  });
  run(refresh, t0);
  EXPECT_EQ(built_at, 3);
  EXPECT_EQ(file_revision(), built_at);
  EXPECT_EQ(overlay(), 2u);
  EXPECT_EQ(names("tulip"), (std::vector<std::string>{"tulip late", "tulip 2", "tulip 1", "tulip 20"}));
}

TEST_F(Refresh, DoesNothingWhileTheSlotIsEmptyOrAbsent) {
  SearchRefresh refresh(*db_, store());
  exec("UPDATE torrents SET seeders = 0");
  db_->search_slot()->lock_ignoring_poison().index().reset();
  run(refresh, t0);
  EXPECT_EQ(state(), "warming");
  EXPECT_EQ(file_revision(), 0);
  db_->set_search_slot(nullptr);
  run(refresh, t0);
  EXPECT_EQ(file_revision(), 0);
}

}  // namespace
}  // namespace qb
