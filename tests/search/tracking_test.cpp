#include "search/tracking.hpp"

#include <sqlite3.h>

#include <future>
#include <thread>

#include "store_fixture.hpp"

namespace qb {
namespace {

using testing::Row;

class Tracking : public testing::StoreTest {
 protected:
  // A connection of its own whose busy handler reports each wait for a lock instead of sleeping through the
  // busy timeout: `on_busy` answers whether to try the lock again at once (true) or fail as on a timeout.
  std::unique_ptr<Connection> watched(std::function<bool(int)> on_busy) {
    auto opened = Connection::open(dir_ / "qb.db", OpenMode::read_write_create);
    EXPECT_TRUE(opened);
    on_busy_ = std::move(on_busy);
    sqlite3_busy_handler((*opened)->handle(),
                         [](void* self, int count) { return static_cast<Tracking*>(self)->on_busy_(count) ? 1 : 0; },
                         this);
    return std::move(*opened);
  }
  std::unique_ptr<Connection> writer() {
    auto opened = Connection::open(dir_ / "qb.db", OpenMode::read_write_create);
    EXPECT_TRUE(opened);
    auto begun = (*opened)->execute("BEGIN IMMEDIATE; UPDATE torrents SET seeders = 1;");
    EXPECT_TRUE(begun) << begun.error().report();
    return std::move(*opened);
  }

  std::function<bool(int)> on_busy_;
};

TEST_F(Tracking, UntrackedDatabaseHasNoIdentityAndRevisionZero) {
  auto lease = db_->lease();
  auto state = read_tracking_state(**lease);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->identity);
  EXPECT_EQ(state->revision, 0);
}

TEST_F(Tracking, SecondCallKeepsTheFirstIdentityAndRevision) {
  track();
  std::string identity = text("SELECT identity FROM native_search_state");
  EXPECT_EQ(identity.size(), 32u);
  EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);
  insert({1, "one"});
  track();
  EXPECT_EQ(text("SELECT identity FROM native_search_state"), identity);
  EXPECT_EQ(scalar("SELECT revision FROM native_search_state"), 1);
}

// Every build starts here: with tracking in place it must not wait for, or fail behind, another writer.
TEST_F(Tracking, ExistingTrackingTakesNoWriteLock) {
  track();
  insert({1, "one"});
  int waits = 0;
  auto connection = watched([&](int) {
    ++waits;
    return false;
  });
  auto held = writer();
  auto status = ensure_change_tracking(*connection);
  EXPECT_TRUE(status) << status.error().report();
  EXPECT_EQ(waits, 0);
}

// Tracking that must be made waits for the writer however long it writes, rather than failing when the busy
// timeout runs out, and then makes it.
TEST_F(Tracking, MissingTrackingWaitsForAWriterPastTheBusyTimeout) {
  insert({1, "one"});
  std::promise<void> waiting;
  std::promise<void> released;
  auto release = released.get_future().share();
  bool first = true;
  auto connection = watched([&](int count) {
    // The first wait gives up as an expired busy timeout would; later ones wait for the writer to finish.
    if (std::exchange(first, false)) {
      waiting.set_value();
      return false;
    }
    if (count == 0) release.wait();
    return true;
  });
  auto held = writer();
  std::optional<Status> status;
  std::thread ensure([&] { status = ensure_change_tracking(*connection); });
  waiting.get_future().wait();
  ASSERT_TRUE(held->execute("COMMIT"));
  released.set_value();
  ensure.join();
  ASSERT_TRUE(status);
  EXPECT_TRUE(*status) << status->error().report();
  EXPECT_EQ(text("SELECT identity FROM native_search_state").size(), 32u);
  exec("UPDATE torrents SET seeders = 2");
  EXPECT_EQ(change_row(1), "(1, 1, 0)");
}

// ... unless the server is shutting down: then the wait ends with the busy timeout under way.
TEST_F(Tracking, AStopEndsTheWaitForAWriter) {
  insert({1, "one"});
  std::stop_source stop;
  std::unique_ptr<Connection> held;
  int waits = 0;
  auto connection = watched([&](int) {
    stop.request_stop();
    // Were the stop ignored, the writer finishes at the next wait and the tracking gets made.
    if (++waits > 1) (void)held->execute("COMMIT");
    return false;
  });
  held = writer();
  auto status = ensure_change_tracking(*connection, stop.get_token());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), build_stopped_message);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'native_search_state'"), 0);
}

TEST_F(Tracking, TriggersRecordEachChangeAndItsTextRevision) {
  track();
  insert({7, "seven"});
  EXPECT_EQ(change_row(7), "(7, 1, 1)");
  exec("UPDATE torrents SET seeders = 5 WHERE id = 7");
  EXPECT_EQ(change_row(7), "(7, 2, 1)");
  insert({8, "eight"});
  exec("UPDATE torrents SET seeders = 1 WHERE id = 8");
  EXPECT_EQ(change_row(8), "(8, 4, 3)");
  exec("UPDATE torrents SET name = 'renamed' WHERE id = 8");
  EXPECT_EQ(change_row(8), "(8, 5, 5)");
  exec("UPDATE torrents SET seeders = 2 WHERE id = 8");
  EXPECT_EQ(change_row(8), "(8, 6, 5)");
  exec("UPDATE torrents SET paths = 'a/b' WHERE id = 7");
  EXPECT_EQ(change_row(7), "(7, 7, 7)");
  exec("UPDATE torrents SET category = 'music' WHERE id = 7");
  EXPECT_EQ(change_row(7), "(7, 8, 8)");
  exec("UPDATE torrents SET seeders = 3 WHERE id = 7");
  exec("DELETE FROM torrents WHERE id = 7");
  EXPECT_EQ(change_row(7), "(7, 10, 10)");
  // The same values written again still count.
  exec("UPDATE torrents SET seeders = seeders WHERE id = 8");
  EXPECT_EQ(change_row(8), "(8, 11, 5)");
  insert({9, "nine"});
  insert({10, "ten"});
  exec("UPDATE torrents SET leechers = 1");
  EXPECT_EQ(scalar("SELECT revision FROM native_search_state"), 16);
  EXPECT_EQ(scalar("SELECT count(*) FROM native_search_changes"), 4);
}

TEST_F(Tracking, DeletionOfAnUntouchedTorrentRecordsAFullChange) {
  insert({3, "three"});
  track();
  exec("UPDATE torrents SET seeders = 9 WHERE id = 3");
  EXPECT_EQ(change_row(3), "(3, 1, 0)");
  exec("DELETE FROM torrents WHERE id = 3");
  EXPECT_EQ(change_row(3), "(3, 2, 2)");
}

}  // namespace
}  // namespace qb
