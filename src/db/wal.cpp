/*
 * Finds the write-ahead log beside the database, reports its size and has SQLite checkpoint and
 * truncate it.
 */
#include "db/wal.hpp"

#include <limits>

#include "db/detail/file_size.hpp"

namespace qb {

std::filesystem::path wal_file_path(const std::filesystem::path& database_path) {
  std::filesystem::path wal = database_path;
  // `+=` extends the file name, "a.db" to "a.db-wal", where `/=` would add a path component.
  wal += "-wal";
  return wal;
}

std::uint64_t wal_file_bytes(const Database& database) { return file_size_or_zero(wal_file_path(database.path())); }

Result<WalCheckpoint> checkpoint_wal(const Database& database) {
  PooledConnection lease = QB_TRY(database.lease());
  Statement stmt = QB_TRY(lease->prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  bool row = QB_TRY(stmt.step());
  if (!row) return Error("query returned no rows");
  std::int64_t busy = QB_TRY(stmt.get_int64(0));
  // The flag has to fit 32 bits; a wider value is reported as an error and not read as busy.
  if (busy < std::numeric_limits<std::int32_t>::min() || busy > std::numeric_limits<std::int32_t>::max()) {
    return Error("integral value out of range at index 0");
  }
  WalCheckpoint result;
  result.busy = busy != 0;
  // Kept signed, since SQLite reports -1 in both frame columns when the database has no
  // write-ahead log.
  result.log_frames = QB_TRY(stmt.get_int64(1));
  result.checkpointed_frames = QB_TRY(stmt.get_int64(2));
  return result;
}

}  // namespace qb
