/*
 * Checks where the write-ahead log sits beside its database, how its size is reported, and what a
 * checkpoint does to it with and without a reader in the way. The checkpoint tests grow a real log
 * through leased connections, then compare the returned result with the size of the file.
 */
#include "db/wal.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace qb {
namespace {

using testing::TempDir;

TEST(Wal, LogPathAppendsToTheLastComponent) {
  EXPECT_EQ(wal_file_path("dir/name"), std::filesystem::path("dir/name-wal"));
  EXPECT_EQ(wal_file_path("data/quillbarrow.db"), std::filesystem::path("data/quillbarrow.db-wal"));
}

TEST(Wal, NoLogFileReadsAsZero) {
  TempDir dir;
  // Neither the file nor, in the second case, its parent directory exists; both read as 0 rather
  // than as an error.
  EXPECT_EQ(wal_file_bytes(Database(dir / "nothing.db", 16)), 0u);
  EXPECT_EQ(wal_file_bytes(Database(dir / "nothing.db/deeper", 16)), 0u);
}

TEST(Wal, TruncatingCheckpointEmptiesTheLog) {
  TempDir dir;
  auto db = open_database(dir / "qb.db", 16);
  ASSERT_TRUE(db);
  {
    // The lease ends with this block, before the checkpoint, and the pool holds one idle
    // connection afterwards, not two.
    auto lease = db->lease();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->execute("CREATE TABLE filler(x); INSERT INTO filler VALUES (randomblob(100000));"));
  }
  EXPECT_GT(wal_file_bytes(*db), 0u);
  auto result = checkpoint_wal(*db);
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_FALSE(result->busy);
  EXPECT_EQ(result->log_frames, result->checkpointed_frames);
  EXPECT_EQ(wal_file_bytes(*db), 0u);
  EXPECT_EQ(db->idle_connections(), 1u);
}

TEST(Wal, ReaderHoldingItsSnapshotMakesTheCheckpointBusy) {
  TempDir dir;
  auto db = open_database(dir / "qb.db", 16);
  ASSERT_TRUE(db);
  auto writer = db->lease();
  auto reader = db->lease();
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE((*writer)->execute("CREATE TABLE filler(x); INSERT INTO filler VALUES (1);"));
  ASSERT_TRUE((*reader)->execute("BEGIN"));
  // A plain BEGIN takes no snapshot in SQLite; this first read does. The insert after it adds
  // frames the reader must not see, so the log cannot be emptied.
  ASSERT_TRUE((*reader)->execute("SELECT count(*) FROM filler"));
  ASSERT_TRUE((*writer)->execute("INSERT INTO filler VALUES (randomblob(50000))"));
  auto size = wal_file_bytes(*db);
  ASSERT_GT(size, 0u);

  // Waits out the busy timeout for the reader, then answers busy rather than failing.
  auto result = checkpoint_wal(*db);
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_TRUE(result->busy);
  EXPECT_EQ(wal_file_bytes(*db), size);
  ASSERT_TRUE((*reader)->execute("COMMIT"));
}

}  // namespace
}  // namespace qb
