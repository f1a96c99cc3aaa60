#include "search/refresh.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <sqlite3.h>

#include <fstream>
#include <future>
#include <thread>

#include "db/keyword_search.hpp"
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
  for (auto [documents, bound] : cases) {
    EXPECT_EQ(fold_bound(documents, FoldLimits{}), bound) << documents;
    EXPECT_EQ(overlay_ceiling(documents, FoldLimits{}), bound + 2048) << documents;
  }
  EXPECT_EQ(fold_bound(1000, FoldLimits{.overlay_percent = 50, .overlay_cap = 300}), 300u);
}

// What a refresh cycle does by the overlay's size, the change rows waiting and the time since the last fold. At 1M
// torrents the bound is 50,000 and the ceiling 52,048; beside 20 torrents they are 2 and 2,050.
TEST(RefreshAction, ApplyHoldOrFoldByOverlayBatchAndTimeSinceTheLastFold) {
  using Since = std::optional<std::chrono::steady_clock::duration>;
  const Since never;
  const Since just = 1s;
  const Since within = 9min + 59s;
  const Since spaced = 10min;
  struct Case {
    std::uint64_t documents, overlay, waiting;
    Since since;
    RefreshAction action;
  };
  using enum RefreshAction;
  const Case cases[] = {
      {1000000, 0, 0, never, none},
      {1000000, 50000, 0, never, none},          // at the bound
      {1000000, 50001, 0, never, fold},          // past it: a routine fold
      {1000000, 50001, 0, within, none},         // not before the spacing has passed
      {1000000, 50001, 0, spaced, fold},         //
      {1000000, 0, 1, just, catch_up},           // changes that fit under the ceiling are applied at any time
      {1000000, 0, 52048, just, catch_up},       //
      {1000000, 50000, 2048, within, catch_up},  //
      {1000000, 0, 52049, never, fold_batch},    // past the ceiling: folded in from the database when a fold may
      {1000000, 0, 52049, spaced, fold_batch},   // start,
      {1000000, 0, 52049, just, hold},           // else left waiting,
      {1000000, 0, 200000, within, hold},        // however large
      {1000000, 50000, 2049, within, hold},      // a batch that fits the ceiling only without the overlay
      {1000000, 52048, 1, within, hold},         // a full overlay takes nothing more
      {1000000, 52048, 1, spaced, fold_batch},   //
      {1000000, 60000, 5, spaced, fold_batch},   // an overlay past the ceiling (caught up without one)
      {20, 3, 0, never, fold},                   // a small store's bound
      {20, 0, 2050, just, catch_up},             // and its ceiling
      {20, 0, 2051, just, hold},                 //
      {20, 0, 2051, spaced, fold_batch},         //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refresh_action(c.overlay, c.waiting, c.documents, c.since, FoldLimits{}), c.action)
        << c.documents << " documents, overlay " << c.overlay << ", " << c.waiting << " waiting, "
        << (c.since ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*c.since).count()) + " s"
                    : std::string("no fold yet"));
  }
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
  std::int64_t file_revision(const std::optional<std::filesystem::path>& path = std::nullopt) {
    auto loaded = load_snapshot(path.value_or(store()));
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

  std::optional<std::string> fold_error() { return search_index_status(db_->search_slot()).error; }

  // The store in the slot answers as SQLite does, query by query, on one read transaction: it must be there and
  // must not decline, so SQLite cannot have answered in its place.
  void expect_store_answers_as_sqlite() {
    auto guard = db_->search_slot()->lock_ignoring_poison();
    ASSERT_TRUE(guard.index()) << "no store";
    auto lease = db_->lease();
    ASSERT_TRUE(lease);
    auto transaction = Transaction::begin(**lease);
    auto synced = sync_search_index(*guard.index(), **lease, std::nullopt);
    ASSERT_TRUE(synced) << synced.error().report();
    for (std::string_view q : {"tulip", "tul 9", "new", ""}) {
      for (std::string_view sort : {"seeders", "name", "time"}) {
        for (std::optional<std::string_view> category : {std::optional<std::string_view>(), {"music"}}) {
          auto store = query_search_index(*guard.index(), **lease, q, category, sort, 50, 0, std::nullopt);
          auto sqlite = keyword_search(**lease, q, category, 50, 0, sort, std::nullopt);
          ASSERT_TRUE(store && sqlite);
          ASSERT_TRUE(*store) << "declined: " << q;
          EXPECT_EQ(**store, *sqlite) << q << " " << sort;
        }
      }
    }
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
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

// A fold that cannot build keeps serving the old store with its overlay; the status names the failure until a
// later fold, once the spacing has passed, succeeds.
TEST_F(Refresh, AFailedBuildKeepsTheOldStoreWithItsOverlayAndIsTriedAgain) {
  SearchRefresh refresh(*db_, store());
  exec("UPDATE torrents SET seeders = seeders + 50 WHERE id IN (18, 19, 20)");
  db_->set_statement_fault([](std::string_view sql) -> std::optional<int> {
    if (sql.find("native_source_vocab") != std::string_view::npos) return SQLITE_IOERR;
    return std::nullopt;
  });
  run(refresh, t0);
  db_->set_statement_fault(nullptr);
  ASSERT_EQ(state(), "ready");
  EXPECT_EQ(overlay(), 3u);
  EXPECT_EQ(fold_error(), "fold failed: disk I/O error");
  EXPECT_EQ(file_revision(), 0);
  expect_store_answers_as_sqlite();

  // The refresh goes on bringing the old store up to date; the fold waits for the spacing.
  insert({21, "tulip new", "music", "", 99});
  run(refresh, t0 + 9min);
  EXPECT_EQ(overlay(), 4u);
  EXPECT_EQ(fold_error(), "fold failed: disk I/O error");
  expect_store_answers_as_sqlite();
  run(refresh, t0 + 10min);
  EXPECT_EQ(overlay(), 0u);
  EXPECT_EQ(fold_error(), std::nullopt);
  EXPECT_EQ(file_revision(), database_revision());
  expect_store_answers_as_sqlite();
}

// Lowers the process's file size limit while it lives; a write past it fails with "File too large" as a write to
// a full disk fails with "No space left on device", and root is not exempt from either.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::optional<rlim_t> bytes) {
    if (!bytes) return;
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = *bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    active_ = true;
  }
  ~FileSizeLimit() {
    if (!active_) return;
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
  bool active_ = false;
};

// The fresh store is right although its save failed: it serves, the old store file stays whole, nothing is left
// beside it, and the store is folded again for the file once the spacing has passed, however small its overlay.
TEST_F(Refresh, AFoldWhoseSaveFailsServesTheFreshStoreAndKeepsTheOldFileWhole) {
  std::ofstream(dir_ / "plain") << "a file, not a directory";
  const auto old_size = std::filesystem::file_size(store());
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::optional<rlim_t> size_limit;
    std::string error;
  };
  const Case cases[] = {
      {"a regular file where the store's directory should be", dir_ / "plain" / "qb.db.search", std::nullopt,
       "store file not saved: Not a directory (os error 20)"},
      {"the store file cannot be written to its end", store(), old_size / 2,
       "store file not saved: File too large (os error 27)"},
  };
  std::int64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchRefresh refresh(*db_, c.path);
    exec(fmt::format("UPDATE torrents SET name = 'tulip renamed ' || id WHERE id IN (1, 2, {})", id));
    exec(fmt::format("DELETE FROM torrents WHERE id = {}", id - 16));
    {
      FileSizeLimit limit(c.size_limit);
      run(refresh, t0);
    }
    ASSERT_EQ(state(), "ready");
    EXPECT_EQ(overlay(), 0u);  // the fresh store
    EXPECT_EQ(fold_error(), c.error);
    expect_store_answers_as_sqlite();
    EXPECT_EQ(std::filesystem::file_size(store()), old_size);
    EXPECT_EQ(file_revision(), 0);
    EXPECT_EQ(temporary_files(), std::vector<std::string>{});

    insert({++id, "tulip new", "video", "", 99});
    run(refresh, t0 + 9min);
    EXPECT_EQ(overlay(), 1u);
    if (std::filesystem::is_regular_file(dir_ / "plain")) {
      std::filesystem::remove(dir_ / "plain");
      std::filesystem::create_directory(dir_ / "plain");
    }
    run(refresh, t0 + 10min);
    EXPECT_EQ(overlay(), 0u);
    EXPECT_EQ(fold_error(), std::nullopt);
    EXPECT_EQ(file_revision(c.path), database_revision());
    expect_store_answers_as_sqlite();
  }
}

// Tracking exists, so a fold only reads: another writer's transaction, however long, does not stop it.
TEST_F(Refresh, AFoldGoesOnWhileAnotherConnectionHoldsTheWriteLock) {
  SearchRefresh refresh(*db_, store());
  exec("UPDATE torrents SET seeders = seeders + 100 WHERE id IN (1, 2, 3)");
  auto writer = Connection::open(dir_ / "qb.db", OpenMode::read_write_create);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->execute("BEGIN IMMEDIATE; UPDATE torrents SET seeders = 0 WHERE id = 5;"));
  run(refresh, t0);
  EXPECT_EQ(fold_error(), std::nullopt);
  EXPECT_EQ(overlay(), 0u);
  EXPECT_EQ(file_revision(), 3);
  ASSERT_TRUE((*writer)->execute("COMMIT"));
  run(refresh, t0 + 1s);
  EXPECT_EQ(overlay(), 1u);
  expect_store_answers_as_sqlite();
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

TEST_F(Refresh, AStopDuringAFoldKeepsTheOldIndexAndTheStoreFile) {
  std::stop_source stop;
  SearchRefresh refresh(*db_, store(), FoldLimits{}, stop.get_token());
  exec("UPDATE torrents SET seeders = seeders + 100 WHERE id IN (1, 2, 3)");
  // The shutdown comes while the fold reads the full-text vocabulary.
  db_->set_statement_fault([&](std::string_view sql) -> std::optional<int> {
    if (sql.find("native_source_vocab") != std::string_view::npos) stop.request_stop();
    return std::nullopt;
  });
  run(refresh, t0);
  db_->set_statement_fault(nullptr);
  EXPECT_EQ(state(), "ready");
  EXPECT_EQ(overlay(), 3u);
  EXPECT_EQ(file_revision(), 0);
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
  EXPECT_EQ(names("tulip"), (std::vector<std::string>{"tulip 3", "tulip 2", "tulip 1", "tulip 20"}));

  // Stopped for good: later cycles neither catch up nor fold.
  exec("UPDATE torrents SET seeders = seeders + 100 WHERE id = 4");
  run(refresh, t0 + 20min);
  EXPECT_EQ(overlay(), 3u);
  EXPECT_EQ(file_revision(), 0);
}

// A search catches up changes that fit under the overlay's ceiling and takes in none past it: it answers from SQLite
// and leaves them to the next fold.
TEST_F(Refresh, ASearchTakesInNoChangePastTheCeiling) {
  SearchRefresh refresh(*db_, store(), FoldLimits{.ceiling_slack = 1});  // the bound 2, the ceiling 3
  exec("UPDATE torrents SET seeders = 50 WHERE id IN (1, 2, 3)");
  run(refresh, t0);
  EXPECT_EQ(overlay(), 0u);  // caught up past the bound, then folded
  EXPECT_EQ(file_revision(), 3);

  exec("UPDATE torrents SET seeders = 60 WHERE id IN (4, 5, 6)");
  EXPECT_EQ(names("tulip"), (std::vector<std::string>{"tulip 6", "tulip 5", "tulip 4", "tulip 3"}));
  EXPECT_EQ(overlay(), 3u);
  exec("UPDATE torrents SET seeders = 70 WHERE id = 7");
  EXPECT_EQ(names("tulip"), (std::vector<std::string>{"tulip 7", "tulip 6", "tulip 5", "tulip 4"}));
  EXPECT_EQ(overlay(), 3u);
  run(refresh, t0 + 9min);
  EXPECT_EQ(overlay(), 3u);
  EXPECT_EQ(file_revision(), 3);

  run(refresh, t0 + 10min);
  EXPECT_EQ(overlay(), 0u);
  EXPECT_EQ(file_revision(), 7);
  expect_store_answers_as_sqlite();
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

// Five thousand torrents "tulip <id>", then one batch changing more of them than a search syncs itself, and more
// than the refresh reads at once: 4500 new seeder counts and 100 renames.
class LargeBatch : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    insert_range(1, 5000);
    auto built = build_search_index(*db_, store(), std::nullopt);
    ASSERT_TRUE(built) << built.error().report();
    install_search_slot(*db_);
    run_search_warmup(*db_, store());
    ASSERT_EQ(search_index_status(db_->search_slot()).state, "ready");
    exec(
        "BEGIN; UPDATE torrents SET seeders = 10000 - id WHERE id <= 4500;"
        " UPDATE torrents SET name = 'rose ' || id WHERE id > 4900; COMMIT;");
  }

  // The catch-up itself, as outside a server: the warm-up gave the index a server's ceiling (500 + 2,048 entries),
  // which the batch is past.
  void lift_ceiling() { slot().lock_ignoring_poison().index()->overlay_ceiling = UINT64_MAX; }

  std::filesystem::path store() const { return dir_ / "qb.db.search"; }
  SearchIndexSlot& slot() { return *db_->search_slot(); }
  std::pair<std::int64_t, std::uint64_t> revision_and_overlay() {
    auto status = search_index_status(db_->search_slot());
    EXPECT_TRUE(status.counters);
    return status.counters ? std::pair{status.counters->revision, status.counters->overlay_documents}
                           : std::pair<std::int64_t, std::uint64_t>{};
  }

  struct Query {
    std::string text;
    std::string sort;
  };
  const std::vector<Query> queries_ = {{"tulip", "seeders"}, {"rose", "name"}, {"tul 49", "size"}};

  std::vector<std::string> names(const Result<std::vector<TorrentSummary>>& found) {
    EXPECT_TRUE(found) << found.error().report();
    std::vector<std::string> out;
    if (found) {
      for (const auto& hit : *found) out.push_back(hit.name);
    }
    return out;
  }
  std::vector<std::string> search(const Query& q) {
    return names(search_torrents(*db_, q.text, std::nullopt, SearchRequest{5, 0, q.sort, CancelFlag()}));
  }
  std::vector<std::string> keyword(const Query& q) {
    auto lease = db_->lease();
    EXPECT_TRUE(lease);
    auto transaction = Transaction::begin(**lease);
    return names(keyword_search(**lease, q.text, std::nullopt, 5, 0, q.sort, std::nullopt));
  }
  void expect_keyword_answers(const char* when) {
    for (const auto& q : queries_) EXPECT_EQ(search(q), keyword(q)) << when << ": " << q.text;
  }
  std::int64_t file_revision() {
    auto loaded = load_snapshot(store());
    EXPECT_TRUE(loaded) << loaded.error().report();
    return loaded ? loaded->base.revision : -1;
  }
  void run(SearchRefresh& refresh, TimePoint now) {
    auto status = refresh.run(now);
    EXPECT_TRUE(status) << status.error().report();
  }
  const TimePoint t0 = TimePoint{} + 1h;

  // The store's own answers: the keyword search fails while they are asked.
  void expect_store_answers() {
    std::vector<std::vector<std::string>> expected;
    for (const auto& q : queries_) expected.push_back(keyword(q));
    db_->set_statement_fault([](std::string_view sql) -> std::optional<int> {
      if (sql.find("MATCH") != std::string_view::npos) return SQLITE_IOERR;
      return std::nullopt;
    });
    for (std::size_t i = 0; i < queries_.size(); ++i) EXPECT_EQ(search(queries_[i]), expected[i]) << queries_[i].text;
    db_->set_statement_fault(nullptr);
  }
};

TEST_F(LargeBatch, SearchesAnswerFromSqliteWhileTheRefreshCatchesUp) {
  lift_ceiling();
  ASSERT_EQ(keyword(queries_[0]), (std::vector<std::string>{"tulip 1", "tulip 2", "tulip 3", "tulip 4", "tulip 5"}));
  // The searches leave the batch to the refresh: the index stays where it was.
  expect_keyword_answers("before the refresh");
  EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{0, 0}));

  int parts = 0;
  auto refreshed = refresh_search_index(*db_, std::nullopt, [&] {
    ++parts;
    EXPECT_TRUE(slot().catching_up());
    if (parts > 1) return;
    // With the lock held elsewhere, as while a part is applied, searches are still answered.
    std::promise<void> held;
    std::promise<void> release;
    bool released_by_watchdog = false;
    std::thread holder([&] {
      auto guard = slot().lock_ignoring_poison();
      held.set_value();
      released_by_watchdog = release.get_future().wait_for(60s) == std::future_status::timeout;
    });
    held.get_future().wait();
    expect_keyword_answers("while catching up");
    release.set_value();
    holder.join();
    EXPECT_FALSE(released_by_watchdog) << "a search waited for the slot's lock";
  });
  ASSERT_TRUE(refreshed) << refreshed.error().report();
  EXPECT_GE(parts, 1);
  EXPECT_FALSE(slot().catching_up());
  EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{4600, 4600}));
  expect_store_answers();
}

TEST_F(LargeBatch, ACatchUpStoppedHalfwayIsFinishedByTheNextRefresh) {
  lift_ceiling();
  CancelFlag stop;
  auto stopped = refresh_search_index(*db_, stop, [&] { stop.cancel(); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "search cancelled");
  EXPECT_TRUE(slot().catching_up());
  expect_keyword_answers("half applied");

  // Changes written meanwhile join the rest.
  exec("UPDATE torrents SET name = 'rose late' WHERE id = 5000");
  exec("DELETE FROM torrents WHERE id = 1");
  auto finished = refresh_search_index(*db_);
  ASSERT_TRUE(finished) << finished.error().report();
  EXPECT_FALSE(slot().catching_up());
  EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{4602, 4600}));
  expect_store_answers();
}

// The batch would take the overlay past its ceiling (500 + 2,048): the fold reads it from the database, and it never
// enters the old index, which is let go whole meanwhile: the slot is empty ("warming") and searches use SQLite.
TEST_F(LargeBatch, ABatchDueForAFoldIsFoldedInWithoutCatchingUp) {
  SearchRefresh refresh(*db_, store());
  bool swapped_in = false;
  refresh.set_before_swap([&] {
    swapped_in = true;
    EXPECT_EQ(search_index_status(db_->search_slot()).state, "warming");
    expect_keyword_answers("during the fold");
  });
  run(refresh, t0);
  EXPECT_TRUE(swapped_in);
  EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{4600, 0}));
  EXPECT_EQ(file_revision(), 4600);
  expect_store_answers();
}

// A fold that let the old index go and then fails loads the store file again (the changes past the ceiling wait for
// the next fold); when the file cannot be loaded either, the slot stays empty and the next fold builds the store.
class FailedBatchFold : public LargeBatch {
 protected:
  void fail_then_fold(bool file_lost) {
    SearchRefresh refresh(*db_, store());
    db_->set_statement_fault([&](std::string_view sql) -> std::optional<int> {
      if (sql.find("native_source_vocab") == std::string_view::npos) return std::nullopt;
      if (file_lost) std::filesystem::remove(store());
      return SQLITE_IOERR;
    });
    run(refresh, t0);
    db_->set_statement_fault(nullptr);
    const auto status = search_index_status(db_->search_slot());
    EXPECT_EQ(status.error, "fold failed: disk I/O error");
    EXPECT_EQ(status.state, file_lost ? "warming" : "ready");
    if (!file_lost) {
      EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{0, 0}));
    }
    expect_keyword_answers("after the failed fold");
    run(refresh, t0 + 9min);
    EXPECT_EQ(search_index_status(db_->search_slot()).state, file_lost ? "warming" : "ready");

    run(refresh, t0 + 10min);
    EXPECT_EQ(search_index_status(db_->search_slot()).error, std::nullopt);
    EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{4600, 0}));
    EXPECT_EQ(file_revision(), 4600);
    expect_store_answers();
  }
};

TEST_F(FailedBatchFold, LoadsTheStoreFileAgain) { fail_then_fold(false); }

TEST_F(FailedBatchFold, WithoutTheFileTheNextFoldBuildsTheStore) { fail_then_fold(true); }

// An overlay larger than a fold keeps is let go as the fold starts; torrents whose overlay entries went with it are
// deleted and changed while the fresh store is built, and the swapped-in store answers for all of it.
TEST_F(LargeBatch, AnOverlayLetGoAtTheFoldIsReplacedByTheFreshStore) {
  lift_ceiling();
  ASSERT_TRUE(refresh_search_index(*db_));
  ASSERT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{4600, 4600}));
  SearchRefresh refresh(*db_, store());
  refresh.set_before_swap([&] {
    EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{0, 0}));
    EXPECT_TRUE(slot().catching_up());
    expect_keyword_answers("overlay let go");
    exec("DELETE FROM torrents WHERE id = 1");
    exec("UPDATE torrents SET name = 'rose changed again' WHERE id = 4950");
    exec("UPDATE torrents SET seeders = 20000 WHERE id = 4");
    expect_keyword_answers("overlay let go, more written");
  });
  run(refresh, t0);
  EXPECT_FALSE(slot().catching_up());
  EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{4603, 3}));
  EXPECT_EQ(file_revision(), 4600);
  EXPECT_EQ(search(queries_[0]), (std::vector<std::string>{"tulip 4", "tulip 2", "tulip 3", "tulip 5", "tulip 6"}));
  expect_store_answers();
}

// A routine fold starts with its overlay just past the bound (here 2,500 of 5,000 torrents): that overlay stays, and
// the old store answers every search until the swap.
TEST_F(LargeBatch, AnOverlayWithinTwoBoundsKeepsAnsweringThroughTheFold) {
  lift_ceiling();
  ASSERT_TRUE(refresh_search_index(*db_));
  SearchRefresh refresh(*db_, store(), FoldLimits{.overlay_percent = 50});
  bool swapped_in = false;
  refresh.set_before_swap([&] {
    swapped_in = true;
    EXPECT_FALSE(slot().catching_up());
    EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{4600, 4600}));
    expect_store_answers();
  });
  run(refresh, t0);
  EXPECT_TRUE(swapped_in);
  EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{4600, 0}));
  expect_store_answers();
}

// A fold that fails after its overlay was let go leaves the old index at its snapshot, behind the database: changes
// that fit under the ceiling are caught up again, in parts; more wait with searches answering from SQLite. Either
// way the fold succeeds once the spacing has passed.
class FailedFold : public LargeBatch {
 protected:
  // `after_the_failure`: the revision and overlay 2 s after the failed fold, once a torrent more has changed.
  void fail_then_fold(const FoldLimits& limits, std::pair<std::int64_t, std::uint64_t> after_the_failure) {
    lift_ceiling();
    ASSERT_TRUE(refresh_search_index(*db_));
    SearchRefresh refresh(*db_, store(), limits);
    db_->set_statement_fault([](std::string_view sql) -> std::optional<int> {
      if (sql.find("native_source_vocab") != std::string_view::npos) return SQLITE_IOERR;
      return std::nullopt;
    });
    run(refresh, t0);
    db_->set_statement_fault(nullptr);
    EXPECT_EQ(search_index_status(db_->search_slot()).error, "fold failed: disk I/O error");
    EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{0, 0}));
    expect_keyword_answers("after the failed fold");

    exec("DELETE FROM torrents WHERE id = 2");
    run(refresh, t0 + 2s);
    const bool waiting = after_the_failure.second == 0;
    EXPECT_EQ(slot().catching_up(), waiting);
    EXPECT_EQ(revision_and_overlay(), after_the_failure);
    if (waiting) {
      expect_keyword_answers("while the changes wait");
    } else {
      expect_store_answers();
    }
    run(refresh, t0 + 10min);
    EXPECT_FALSE(slot().catching_up());
    EXPECT_EQ(search_index_status(db_->search_slot()).error, std::nullopt);
    EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{4601, 0}));
    expect_store_answers();
  }
};

TEST_F(FailedFold, ChangesThatFitUnderTheCeilingAreCaughtUpAgain) {
  fail_then_fold(FoldLimits{.ceiling_slack = 5000}, {4601, 4600});
}

TEST_F(FailedFold, ChangesPastTheCeilingWaitForTheNextFold) { fail_then_fold(FoldLimits{}, {0, 0}); }

// After a fold, a batch that would take the overlay past its ceiling waits unapplied however soon it comes, even
// during the fold's build: searches answer from SQLite and take none of it in themselves, until a fold may start
// again and takes it in from the database.
TEST_F(LargeBatch, ABatchPastTheCeilingWaitsForTheNextFold) {
  SearchRefresh refresh(*db_, store());
  refresh.set_before_swap([&] { exec("UPDATE torrents SET leechers = 7, seeders = id WHERE id <= 3000"); });
  run(refresh, t0);
  refresh.set_before_swap(nullptr);
  EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{4600, 0}));
  for (auto at : {t0 + 2s, t0 + 9min + 59s}) {
    exec(fmt::format("UPDATE torrents SET leechers = leechers + 1 WHERE id = {}", 4000 + (at - t0) / 1s));
    run(refresh, at);
    EXPECT_FALSE(slot().catching_up());
    expect_keyword_answers("while the batch waits");
    EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{4600, 0}));
    EXPECT_EQ(file_revision(), 4600);
  }
  run(refresh, t0 + 10min);
  EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{7602, 0}));
  EXPECT_EQ(file_revision(), 7602);
  expect_store_answers();
}

// More changes written during the build than a search syncs: the fresh store is swapped in behind them rather than
// taking them on beside the old one, searches answer from SQLite, and the next refresh catches it up.
TEST_F(LargeBatch, ABatchWrittenDuringTheBuildIsCaughtUpAfterTheSwap) {
  SearchRefresh refresh(*db_, store());
  refresh.set_before_swap([&] { exec("UPDATE torrents SET leechers = 7, seeders = id WHERE id <= 2100"); });
  run(refresh, t0);
  EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{4600, 0}));
  expect_keyword_answers("behind after the swap");
  run(refresh, t0 + 2s);
  EXPECT_EQ(revision_and_overlay(), (std::pair<std::int64_t, std::uint64_t>{6700, 2100}));
  expect_store_answers();
}

}  // namespace
}  // namespace qb
