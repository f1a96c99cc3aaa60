// The store's overlay folded back into a fresh snapshot while searches run, on the generated corpus: every answer
// of the search path equals the keyword search on the same database state before, during and after each fold, and
// the store file a fold wrote loads at the revision the fold was built from.

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corpus_fixture.hpp"
#include "db/keyword_search.hpp"
#include "search/lifecycle.hpp"
#include "search/query.hpp"
#include "search/refresh.hpp"
#include "search/search_torrents.hpp"
#include "search/slot.hpp"
#include "search/status.hpp"
#include "search/store_file.hpp"
#include "search/sync.hpp"
#include "search/tracking.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t corpus_torrents = 2000;  // the fold bound is 200 overlay entries

struct Page {
  std::string query;
  std::optional<std::string> category;
  std::optional<std::string> sort;
  std::uint64_t offset;
};

std::string describe(const Page& p) {
  return fmt::format("query \"{}\" category {} sort {} offset {}", p.query, p.category.value_or("-"),
                     p.sort.value_or("-"), p.offset);
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

class FoldCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    corpus_.load(23, corpus_torrents, [](Connection& connection) { ASSERT_TRUE(ensure_change_tracking(connection)); });
    db_ = corpus_.db();
    ASSERT_TRUE(db_);
    store_ = db_->path().string() + ".search";
    auto built = build_search_index(*db_, store_, std::nullopt);
    ASSERT_TRUE(built) << built.error().report();
    install_search_slot(*db_);
    run_search_warmup(*db_, store_);
    ASSERT_EQ(search_index_status(db_->search_slot()).state, "ready");

    const std::string common = corpus_.term(3, 64, 150, INT64_MAX);
    const std::string rare = corpus_.term(4, 64, 2, 10);
    for (const auto& q : {std::string(), common, rare, common + " " + rare, std::string("ca"), std::string("t")}) {
      for (const auto& category : {std::optional<std::string>(), std::optional<std::string>("music")}) {
        for (const auto& sort : {std::optional<std::string>(), std::optional<std::string>("time"),
                                 std::optional<std::string>("name"), std::optional<std::string>("size")}) {
          for (std::uint64_t offset : {0, 30}) pages_.push_back({q, category, sort, offset});
        }
      }
    }
  }

  // The keyword search's page, on its own read transaction.
  Result<std::vector<TorrentSummary>> keyword(const Page& p) {
    auto lease = QB_TRY(db_->lease());
    auto transaction = QB_TRY(Transaction::begin(*lease));
    return keyword_search(*lease, p.query, view(p.category), 20, p.offset, view(p.sort), std::nullopt);
  }

  // The store's own page (never the keyword search's), as a search would get it: sync, then query.
  Result<std::optional<std::vector<TorrentSummary>>> store_page(const Page& p) {
    auto lease = QB_TRY(db_->lease());
    auto transaction = QB_TRY(Transaction::begin(*lease));
    auto guard = QB_TRY(db_->search_slot()->lock());
    if (!guard.index()) return Error("the slot holds no index");
    if (!QB_TRY(sync_search_index(*guard.index(), *lease, std::nullopt))) return Error("the index is ahead");
    return query_search_index(*guard.index(), *lease, p.query, view(p.category), view(p.sort), 20, p.offset,
                              std::nullopt);
  }

  // Every page from the store itself against the keyword search; no write runs meanwhile.
  void compare_store(const std::string& when) {
    std::lock_guard quiet(writes_);
    int failures = 0;
    for (const auto& p : pages_) {
      auto native = store_page(p);
      auto expected = keyword(p);
      ASSERT_TRUE(native) << when << ": " << native.error().report();
      ASSERT_TRUE(expected) << expected.error().report();
      ASSERT_TRUE(*native) << when << ": declined " << describe(p);
      if (**native != *expected && ++failures <= 5) ADD_FAILURE() << when << ": pages differ for " << describe(p);
    }
  }

  void write(const std::string& sql) {
    writers_waiting_.fetch_add(1);
    std::lock_guard alone(writes_);
    writers_waiting_.fetch_sub(1);
    auto lease = db_->lease();
    ASSERT_TRUE(lease);
    auto status = (*lease)->execute(sql);
    ASSERT_TRUE(status) << status.error().report() << "\n" << sql;
  }

  std::int64_t database_revision() {
    auto lease = db_->lease();
    EXPECT_TRUE(lease);
    auto state = read_tracking_state(**lease);
    EXPECT_TRUE(state);
    return state ? state->revision : -1;
  }
  std::int64_t file_revision() {
    auto loaded = load_snapshot(store_);
    EXPECT_TRUE(loaded) << loaded.error().report();
    return loaded ? loaded->base.revision : -1;
  }
  std::int64_t base_revision() {
    auto guard = db_->search_slot()->lock_ignoring_poison();
    return guard.index() ? guard.index()->base.revision : -1;
  }
  std::uint64_t overlay() {
    auto status = search_index_status(db_->search_slot());
    return status.counters ? status.counters->overlay_documents : 0;
  }

  ~FoldCorpus() override { stop_searcher(); }

  void start_searcher() {
    searcher_.emplace([this] { search_until_stopped(); });
  }
  void stop_searcher() {
    stop_ = true;
    if (searcher_) searcher_->join();
    searcher_.reset();
  }
  // Stops the searcher, which must have searched, and reports the first of its disagreements.
  void expect_searches_agreed() {
    stop_searcher();
    EXPECT_GT(searches_.load(), 0u);
    std::lock_guard lock(failures_lock_);
    for (std::size_t i = 0; i < failures_.size() && i < 5; ++i) ADD_FAILURE() << "searcher: " << failures_[i];
    EXPECT_TRUE(failures_.empty()) << failures_.size() << " failures";
  }

  // Searches through the search path and the keyword search, page after page, between writes, until stopped.
  void search_until_stopped() {
    std::size_t i = 0;
    while (!stop_.load()) {
      while (writers_waiting_.load() > 0) std::this_thread::yield();
      std::lock_guard quiet(writes_);
      const Page& p = pages_[i++ % pages_.size()];
      auto answer = search_torrents(*db_, p.query, view(p.category), SearchRequest{20, p.offset, p.sort, std::nullopt});
      auto expected = keyword(p);
      searches_.fetch_add(1);
      if (!answer || !expected || *answer != *expected) {
        std::lock_guard lock(failures_lock_);
        failures_.push_back(describe(p) + (!answer ? ": " + answer.error().report() : ": pages differ"));
      }
    }
  }

  testing::CorpusFixture corpus_;
  Database* db_ = nullptr;
  std::string store_;
  std::vector<Page> pages_;
  std::mutex writes_;
  std::atomic<int> writers_waiting_{0};
  std::atomic<bool> stop_{false};
  std::optional<std::thread> searcher_;
  std::atomic<std::size_t> searches_{0};
  std::mutex failures_lock_;
  std::vector<std::string> failures_;
};

TEST_F(FoldCorpus, AnswersStayEqualToTheKeywordSearchBeforeDuringAndAfterFolds) {
  SearchRefresh refresh(*db_, store_);
  const auto t0 = SearchRefresh::TimePoint{} + 1h;
  const auto bound = fold_bound(corpus_torrents, FoldLimits{});
  compare_store("fresh");
  start_searcher();

  // Up to the bound: no fold.
  write(
      fmt::format("UPDATE torrents SET seeders = seeders + 1 WHERE id IN "
                  "(SELECT id FROM torrents ORDER BY id % 10, id LIMIT {})",
                  bound));
  ASSERT_TRUE(refresh.run(t0));
  EXPECT_EQ(overlay(), bound);
  EXPECT_EQ(file_revision(), 0);
  compare_store("overlay at the bound");

  // Past it: the fold, with searches and writes while the fresh snapshot waits to be swapped in.
  write(
      "UPDATE torrents SET name = name || ' tulip' WHERE id IN "
      "(SELECT id FROM torrents WHERE id % 10 = 1 ORDER BY id LIMIT 5)");
  std::int64_t built_at = -1;
  refresh.set_before_swap([&] {
    EXPECT_GT(overlay(), bound);
    compare_store("during the fold");
    built_at = database_revision();
    write("DELETE FROM torrents WHERE id IN (3, 13, 20)");
    write("UPDATE torrents SET category = 'music' WHERE id IN (4, 14)");
    write(
        "INSERT INTO torrents(info_hash, name, total_size, file_count, category, source, paths, first_seen_at,"
        " updated_at, seeders, leechers) VALUES(randomblob(20), 'tulip written during the fold', 5, 1, 'music',"
        " 'dht', 'a/b.flac', '2030-01-01T00:00:00Z', '2030-01-01T00:00:00Z', 100000, 1)");
    compare_store("during the fold, after more writes");
  });
  ASSERT_TRUE(refresh.run(t0));
  EXPECT_EQ(built_at, static_cast<std::int64_t>(bound) + 5);
  EXPECT_EQ(base_revision(), built_at);
  EXPECT_EQ(file_revision(), built_at);
  EXPECT_EQ(overlay(), 6u);  // what was written during the fold
  compare_store("after the fold");

  // Past the bound again: not before the spacing has passed, then a fold with nothing written meanwhile.
  refresh.set_before_swap(nullptr);
  write("UPDATE torrents SET leechers = leechers + 1 WHERE id % 7 = 0");
  ASSERT_TRUE(refresh.run(t0 + 5min));
  EXPECT_GT(overlay(), bound);
  EXPECT_EQ(base_revision(), built_at);
  compare_store("past the bound within the spacing");
  ASSERT_TRUE(refresh.run(t0 + 10min));
  EXPECT_EQ(overlay(), 0u);
  EXPECT_EQ(base_revision(), database_revision());
  EXPECT_EQ(file_revision(), database_revision());
  compare_store("after the second fold");

  expect_searches_agreed();
}

// Large batches with searches running: one past the overlay's ceiling is folded in without being caught up; within
// the spacing a batch that fits under the ceiling is caught up, and the next one, which does not, waits unapplied
// until a fold may start, which takes it in from the database, the old store let go, while torrents its overlay held
// are deleted and changed during the build. The searches answer from SQLite while a batch waits and until each swap,
// from the store after it, and every answer equals the keyword search's.
TEST_F(FoldCorpus, LargeBatchesAreFoldedWithoutAnOverlayBesideTheFreshStore) {
  FoldLimits limits;
  limits.ceiling_slack = 50;  // the ceiling: the bound of 200 and 50 more
  SearchRefresh refresh(*db_, store_, limits);
  const auto t0 = SearchRefresh::TimePoint{} + 1h;
  const auto slot = db_->search_slot();
  start_searcher();

  write("UPDATE torrents SET seeders = seeders + 2, name = name || ' rosebud' WHERE id % 5 = 0");
  const std::int64_t batch = database_revision();
  ASSERT_GT(batch, 250);
  refresh.set_before_swap([&] { EXPECT_EQ(search_index_status(slot).state, "warming"); });
  ASSERT_TRUE(refresh.run(t0));
  EXPECT_EQ(overlay(), 0u);
  EXPECT_EQ(base_revision(), batch);
  EXPECT_FALSE(slot->catching_up());
  compare_store("after the batch was folded in");

  write("UPDATE torrents SET leechers = leechers + 1 WHERE id % 9 = 1");
  ASSERT_TRUE(refresh.run(t0 + 1min));
  const std::uint64_t caught_up = overlay();
  EXPECT_GT(caught_up, 200u);
  EXPECT_LE(caught_up, 250u);
  compare_store("a batch caught up within the spacing");

  const std::int64_t store_revision = database_revision();
  write("UPDATE torrents SET leechers = leechers + 1, category = 'music' WHERE id % 6 = 1");
  for (auto at : {t0 + 2min, t0 + 9min}) {
    ASSERT_TRUE(refresh.run(at));
    // Fewer than a search may catch up itself, but past the ceiling: the searches answer from SQLite.
    for (const Page& p : {pages_[0], pages_[pages_.size() / 2]}) {
      auto answer = search_torrents(*db_, p.query, view(p.category), SearchRequest{20, p.offset, p.sort, std::nullopt});
      ASSERT_TRUE(answer) << answer.error().report();
      EXPECT_EQ(*answer, *keyword(p)) << describe(p);
    }
    EXPECT_EQ(overlay(), caught_up);
    EXPECT_EQ(search_index_status(slot).counters->revision, store_revision);
  }

  refresh.set_before_swap([&] {
    EXPECT_EQ(search_index_status(slot).state, "warming");
    write("DELETE FROM torrents WHERE id IN (1, 7, 13)");
    write("UPDATE torrents SET name = 'tulip changed during the fold', seeders = 99999 WHERE id = 19");
    write("UPDATE torrents SET category = 'video' WHERE id = 25");
  });
  const std::int64_t waiting_until = database_revision();
  ASSERT_TRUE(refresh.run(t0 + 11min));
  EXPECT_EQ(base_revision(), waiting_until);
  EXPECT_EQ(overlay(), 5u);
  EXPECT_FALSE(slot->catching_up());
  compare_store("after the waiting batch was folded in");

  expect_searches_agreed();
}

}  // namespace
}  // namespace qb
