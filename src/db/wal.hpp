#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.hpp"
#include "db/database.hpp"

namespace qb {

struct WalCheckpoint {
  bool busy = false;                     // other connections kept the checkpoint from completing
  std::int64_t log_frames = 0;           // frames in the log when the checkpoint ran
  std::int64_t checkpointed_frames = 0;  // frames copied into the database
};

// The database path with "-wal" appended to its last component.
std::filesystem::path wal_file_path(const std::filesystem::path& database_path);

// Size of the write-ahead log; 0 when it is absent or its status cannot be read.
std::uint64_t wal_file_bytes(const Database& database);

// "PRAGMA wal_checkpoint(TRUNCATE)" on a leased connection. Busy is a result, not an error.
Result<WalCheckpoint> checkpoint_wal(const Database& database);

}  // namespace qb
