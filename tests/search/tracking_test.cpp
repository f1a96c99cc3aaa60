#include "search/tracking.hpp"

#include "store_fixture.hpp"

namespace qb {
namespace {

using testing::Row;

class Tracking : public testing::StoreTest {};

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
