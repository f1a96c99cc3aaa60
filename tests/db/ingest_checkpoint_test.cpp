#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/ingest.hpp"
#include "temp_dir.hpp"

namespace qb {
namespace {

using testing::TempDir;

// SQLite checkpoints once a commit leaves 1000 frames in the WAL; a frame is a 4096-byte page and its header.
constexpr std::uintmax_t checkpoint_wal_bytes = 1000 * (4096 + 24);

std::uintmax_t size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// The upsert moves the automatic checkpoint out of its commit; the checkpoint must still happen, and the
// connection must checkpoint by itself again for whatever work leases it next.
TEST(IngestCheckpoint, WalStaysBoundedAcrossUpsertsAndLaterWrites) {
  TempDir dir;
  auto path = dir / "qb.db";
  auto opened = open_database(path, 16);
  ASSERT_TRUE(opened) << opened.error().report();
  Database db = std::move(*opened);
  const std::uintmax_t limit = 2 * checkpoint_wal_bytes;

  for (int i = 0; i < 300; ++i) {
    IngestRecord record;
    record.name = fmt::format("torrent {}", i);
    for (int f = 0; f < 20; ++f) record.files.push_back({fmt::format("{}/{}/{}", i, f, std::string(900, 'p')), 1});
    record.source = "dht";
    record.info_hash.bytes[0] = static_cast<std::uint8_t>(i);
    record.info_hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    auto outcome = upsert_torrent(db, std::move(record));
    ASSERT_TRUE(outcome) << outcome.error().report();
  }
  auto wal = path.string() + "-wal";
  // Without checkpoints all of it would still sit in the WAL.
  EXPECT_GT(size_or_zero(path), limit);
  EXPECT_LT(size_or_zero(wal), limit);

  // The most recently returned connection is the one the last upsert wrote with.
  auto lease = db.lease();
  ASSERT_TRUE(lease);
  auto insert = (*lease)->prepare(
      "INSERT INTO preview_bootstrap (info_hash, info_bytes, peers, peers_at, last_used) VALUES (?1, ?2, '', 0, 0)");
  ASSERT_TRUE(insert);
  const std::string blob(64 * 1024, 'b');
  for (int i = 0; i < 200; ++i) {
    std::string hash(20, '\0');
    hash[0] = static_cast<char>(i);
    insert->reset();
    insert->bind_blob(1, hash).bind_blob(2, blob);
    ASSERT_TRUE(insert->run());
  }
  EXPECT_LT(size_or_zero(wal), limit);
}

}  // namespace
}  // namespace qb
