/*
 * Takes a search index through its life beside the SQLite database: built from a read snapshot,
 * saved to a store file, loaded back, caught up with later changes and put into the database's
 * slot. A build pins its snapshot before reading rows, then reads the source directly or through a
 * backup copy. Catching up first compares the pending changes with the room left in the overlay,
 * then alternates reading and applying parts within one transaction. The warm-up chains these
 * steps and needs the slot installed beforehand. Errors travel up as Status or Result values,
 * except in the warm-up, which logs them.
 */
#include "search/lifecycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/fd.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "db/connection.hpp"
#include "search/build.hpp"
#include "search/slot.hpp"
#include "search/store_file.hpp"
#include "search/sync.hpp"
#include "search/tracking.hpp"

namespace qb {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int backup_pages_per_step = 8192;
// A multiple of the step size (32 steps of 8192 pages), which the progress test in `backup_into`
// relies on.
constexpr int backup_report_every = 262144;
constexpr auto backup_pause = std::chrono::milliseconds(10);
constexpr std::size_t prefetch_buffer = 8388608;
// Changes applied under one hold of the slot's lock: tens of milliseconds on a large store.
constexpr std::size_t changes_per_part = 1024;
// Changes read ahead of applying them: a large batch never waits in memory whole beside the overlay it goes into.
constexpr std::size_t changes_per_read = 4096;

// Follows symbolic links and needs an existing path: `canonical` fails on a missing one. The
// error_code overload turns that into a returned error instead of an exception.
Result<std::filesystem::path> resolve_canonical(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return Error::os(ec.value());
  return out;
}

// Errors are read from the destination connection, where SQLite's backup interface records them.
// The source's open read transaction, when the caller holds one, keeps the copy on that one
// snapshot.
Status backup_into(Connection& scratch, Connection& source) {
  sqlite3_backup* backup = sqlite3_backup_init(scratch.handle(), "main", source.handle(), "main");
  if (backup == nullptr) return sqlite_error(scratch.handle(), sqlite3_errcode(scratch.handle()));
  while (true) {
    int rc = sqlite3_backup_step(backup, backup_pages_per_step);
    // SQLite updates both counts only inside a step, so they are read after it.
    const int total = sqlite3_backup_pagecount(backup);
    const int remaining = sqlite3_backup_remaining(backup);
    const int copied = total - remaining;
    if (rc == SQLITE_OK || rc == SQLITE_DONE) {
      // Progress moves 8192 pages at a time, so the remainder is below one step once per 262144
      // pages: 262144 gives 0 and logs, 270336 gives 8192 and does not. The last step logs
      // whatever its count.
      if (remaining == 0 || copied % backup_report_every < backup_pages_per_step) {
        QB_INFO(log::db, "SQLite benchmark snapshot copied", {"pages_copied", copied}, {"total_pages", total});
      }
    }
    if (rc == SQLITE_DONE) break;
    // Busy and locked are passing states: the same step is tried again after the pause. Other
    // codes are final, and the backup object must still be finished to release it.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      sqlite3_backup_finish(backup);
      return sqlite_error(scratch.handle(), rc);
    }
    std::this_thread::sleep_for(backup_pause);
  }
  int rc = sqlite3_backup_finish(backup);
  if (rc != SQLITE_OK) return sqlite_error(scratch.handle(), rc);
  return {};
}

Result<SearchIndex> build_from_scratch(const std::filesystem::path& database_path, Connection& source,
                                       std::uint32_t cache_size_mib, const std::filesystem::path& snapshot,
                                       const std::optional<std::filesystem::path>& output, std::stop_token stop) {
  // Runs before the file is created. A -wal or -shm file may be absent just now, and then O_EXCL
  // alone would not keep the snapshot from taking its name.
  QB_TRY(check_search_output_path(database_path, snapshot));
  {
    // O_EXCL makes this call the creator of the file, so `discard` can remove it without deleting
    // somebody else's. The descriptor's scope ends before SQLite opens the file, because closing
    // any descriptor of a file drops the process's POSIX locks on it.
    UniqueFd fd(::open(snapshot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return Error::os(errno).context("scratch snapshot must be a new file");
  }
  // An absolute name never starts with "file:", so SQLite cannot read it as a URI naming another file.
  std::error_code ec;
  const std::filesystem::path plain = std::filesystem::absolute(snapshot, ec);
  auto discard = [&](Error error) -> Error {
    std::error_code ignored;
    std::filesystem::remove(snapshot, ignored);
    return error;
  };
  if (ec) return discard(Error::os(ec.value()));
  std::unique_ptr<Connection> scratch;
  {
    auto opened = Connection::open(plain, OpenMode::read_write_create);
    if (!opened) return discard(std::move(opened).error());
    scratch = std::move(*opened);
    auto status = set_bulk_read_pragmas(*scratch, cache_size_mib);
    if (status) status = backup_into(*scratch, source);
    if (!status) {
      // Closes the connection before its file is removed.
      scratch.reset();
      return discard(std::move(status).error());
    }
  }
  // Waits until the copy exists, since the first path given to the check must resolve. The copy is
  // complete by now, so a failure from here on leaves it on disk.
  if (output) QB_TRY(check_search_output_path(snapshot, *output));
  return build_snapshot(*scratch, std::move(stop));
}

}  // namespace

// A deferred transaction takes its snapshot at its first read, not at BEGIN. The value read is not
// used.
Status pin_read_snapshot(Connection& connection) {
  auto pin = QB_TRY(connection.prepare("SELECT coalesce(max(id),0) FROM torrents"));
  return pin.run();
}

Status set_bulk_read_pragmas(Connection& connection, std::uint32_t cache_size_mib) {
  // A negative cache_size counts KiB rather than pages: 64 MiB becomes -65536. The product is
  // widened first, as 4194304 MiB times 1024 would wrap to 0 in 32 bits.
  QB_TRY(connection.execute(fmt::format("PRAGMA cache_size = -{}", std::uint64_t{cache_size_mib} * 1024)));
  return connection.execute("PRAGMA temp_store=MEMORY; PRAGMA trusted_schema=OFF;");
}

Status check_search_output_path(const std::filesystem::path& database_path, const std::filesystem::path& output) {
  const std::filesystem::path database = QB_TRY(resolve_canonical(database_path));
  std::filesystem::path resolved;
  std::error_code ec;
  auto status = std::filesystem::status(output, ec);
  if (!ec && std::filesystem::exists(status)) {
    // Resolving the output itself catches a symbolic link that leads to the database under another
    // name.
    resolved = QB_TRY(resolve_canonical(output));
  } else {
    std::filesystem::path parent = output.parent_path();
    // A bare name such as "index.bin" has an empty parent, which `canonical` would reject.
    if (parent.empty()) parent = ".";
    const std::filesystem::path parent_resolved = QB_TRY(resolve_canonical(parent));
    const std::filesystem::path name = output.filename();
    if (name.empty() || name == "." || name == "..") return Error("output needs a file name");
    resolved = parent_resolved / name;
  }
  const std::string& out = resolved.native();
  const std::string& db = database.native();
  // Compares names rather than files, so the -wal and -shm paths are refused even while SQLite has
  // not created them.
  if (out == db || out == db + "-wal" || out == db + "-shm") {
    return Error("search output must differ from SQLite database and WAL/SHM paths");
  }
  return {};
}

Result<SearchIndex> copy_scratch_snapshot(const std::filesystem::path& database_path, Connection& source,
                                          std::uint32_t cache_size_mib,
                                          const std::optional<std::filesystem::path>& snapshot,
                                          const std::optional<std::filesystem::path>& output, std::stop_token stop) {
  if (!snapshot) return build_snapshot(source, std::move(stop));
  return build_from_scratch(database_path, source, cache_size_mib, *snapshot, output, std::move(stop));
}

Result<SearchIndex> build_unsaved_search_index(const Database& database, const std::filesystem::path& output,
                                               const std::optional<std::filesystem::path>& snapshot,
                                               std::stop_token stop) {
  QB_TRY(check_search_output_path(database.path(), output));
  auto lease = QB_TRY(database.lease());
  Connection& connection = lease.connection();
  // Comes before the transaction, so that the snapshot pinned below already includes what this
  // sets up.
  QB_TRY(ensure_change_tracking(connection, stop));
  auto transaction = QB_TRY(Transaction::begin(connection));
  QB_TRY(pin_read_snapshot(connection));
  SearchIndex index =
      QB_TRY(copy_scratch_snapshot(database.path(), connection, database.cache_size_mib(), snapshot, output, stop));
  QB_TRY(transaction.commit());
  return index;
}

Result<BuiltSearchIndex> build_and_save_search_index(const Database& database, const std::filesystem::path& output,
                                                     const std::optional<std::filesystem::path>& snapshot,
                                                     std::stop_token stop) {
  const auto started = Clock::now();
  SearchIndex index = QB_TRY(build_unsaved_search_index(database, output, snapshot, stop));
  // The last point where a stop takes effect: the save is given no stop token, and a request may
  // arrive just as the build completes.
  if (stop.stop_requested()) return Error(std::string(build_stopped_message));
  const std::uint64_t size = QB_TRY(save_snapshot(index, output));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Now the index stands for the file, as one loaded from it would.
  index.index_bytes = size;
  IndexReport report = index_report(index, seconds, size);
  return BuiltSearchIndex{std::move(index), report};
}

Result<IndexReport> build_search_index(const Database& database, const std::filesystem::path& output,
                                       const std::optional<std::filesystem::path>& snapshot, std::stop_token stop) {
  auto built = QB_TRY(build_and_save_search_index(database, output, snapshot, std::move(stop)));
  return built.report;
}

Result<bool> sync_with_database(const Database& database, SearchIndex& index, const std::optional<CancelFlag>& cancel) {
  auto lease = QB_TRY(database.lease());
  auto transaction = QB_TRY(Transaction::begin(lease.connection()));
  const std::uint64_t room = overlay_room(index);
  // UINT64_MAX stands for an overlay without a ceiling, so nothing needs counting. Count and read
  // share one transaction and therefore see the same changes.
  if (room != UINT64_MAX && QB_TRY(changes_exceed(index, lease.connection(), room))) return false;
  auto pending = QB_TRY(read_pending_sync(sync_start(index), lease.connection(), cancel, changes_per_read));
  // SIZE_MAX applies all that has been read before the next read, so at most one read's worth
  // waits in memory: 10000 changes take at least three reads of up to 4096.
  while (apply_pending_part(index, pending, SIZE_MAX) == ApplyProgress::partial) {
    QB_TRY(read_pending_part(pending, lease.connection(), cancel, changes_per_read));
  }
  QB_TRY(transaction.commit());
  return true;
}

Result<SearchIndex> load_search_index(const Database& database, const std::filesystem::path& path,
                                      const std::optional<CancelFlag>& cancel,
                                      const std::optional<FoldLimits>& limits) {
  SearchIndex index = QB_TRY(load_snapshot(path));
  // Must precede the sync, which derives the overlay's room from this ceiling.
  if (limits) index.overlay_ceiling = overlay_ceiling(index.base.documents.size(), *limits);
  if (!QB_TRY(sync_with_database(database, index, cancel))) {
    QB_INFO(log::db, "Native search changes wait for a fold", {"revision", index.current_revision});
  }
  return index;
}

Result<bool> refresh_search_index(const Database& database, const std::optional<CancelFlag>& cancel,
                                  const std::function<void()>& between_parts) {
  const auto& slot = database.search_slot();
  if (!slot) return true;
  std::optional<SyncStart> start;
  std::uint64_t room = 0;
  {
    // Held just long enough to copy the starting point and the room; the connection is leased and
    // the changes are read after it is let go.
    auto guard = QB_TRY(slot->lock());
    if (!guard.index()) return true;
    start = sync_start(*guard.index());
    room = overlay_room(*guard.index());
  }
  auto lease = QB_TRY(database.lease());
  auto transaction = QB_TRY(Transaction::begin(lease.connection()));
  // Counting to one past the room is enough to decide: with room for 100, an answer of 101 leaves
  // the changes to a fold. The UINT64_MAX test comes first, so the addition cannot wrap to 0.
  // `start` is still needed here and is moved from only afterwards.
  if (room != UINT64_MAX && QB_TRY(count_changes(*start, lease.connection(), room + 1)) > room) return false;
  auto pending = QB_TRY(read_pending_sync(std::move(*start), lease.connection(), cancel, changes_per_read));
  // In parts, letting the lock go between them: searches meanwhile answer from SQLite instead of waiting.
  while (true) {
    {
      auto guard = QB_TRY(slot->lock());
      // The slot is looked at afresh under each hold, because its index may have gone while the
      // lock was free.
      if (!guard.index()) break;
      if (apply_pending_part(*guard.index(), pending, changes_per_part) != ApplyProgress::partial) break;
    }
    // Tested after a part is applied, so even a cancelled call makes some progress, and with the
    // lock already released.
    if (cancel && cancel->cancelled()) return Error("search cancelled");
    slot->let_waiters_in();
    if (between_parts) between_parts();
    // Reads are four times the size of applied parts (4096 against 1024), so most rounds still
    // have changes in hand and skip the database.
    if (needs_reading(pending)) QB_TRY(read_pending_part(pending, lease.connection(), cancel, changes_per_read));
  }
  QB_TRY(transaction.commit());
  return true;
}

std::shared_ptr<SearchIndexSlot> install_search_slot(Database& database) {
  // Shared between the database and the caller. Install it before calling `run_search_warmup`,
  // which returns at once when there is no slot.
  auto slot = std::make_shared<SearchIndexSlot>();
  database.set_search_slot(slot);
  return slot;
}

void run_search_warmup(const Database& database, const std::filesystem::path& path, std::stop_token stop,
                       const FoldLimits& limits) {
  const auto& slot = database.search_slot();
  if (!slot) return;
  const CancelFlag cancel(stop);
  // Asked before a failure is reported, so that a requested stop is logged as such and not as an
  // unusable cache or an unavailable search.
  const auto stopped = [&stop] {
    if (stop.stop_requested()) QB_INFO(log::db, "Native search warm-up stopped");
    return stop.stop_requested();
  };
  // A save killed before its rename leaves its temporary file behind; nothing of this process saves yet.
  for (const auto& removed : remove_leftover_temporaries(path)) {
    QB_INFO(log::db, "Native search leftover temporary file removed", {"path", display_path(removed)});
  }
  auto loaded = load_search_index(database, path, cancel, limits);
  if (!loaded) {
    if (stopped()) return;
    QB_WARN(log::db, "Native search cache unusable; rebuilding in background", {"error", loaded.error().message()});
    auto built = build_search_index(database, path, std::nullopt, stop);
    // The rebuilt index is loaded from its file rather than kept, which gives it the overlay
    // ceiling and the changes made during the build.
    if (built) loaded = load_search_index(database, path, cancel, limits);
    if (stopped()) return;
    if (!built || !loaded) {
      // When the build failed, `loaded` still holds the error of the first attempt, so the build's
      // error takes precedence.
      const Error& error = !built ? built.error() : loaded.error();
      QB_ERROR(log::db, "Native search unavailable; serving from SQLite", {"error", error.message()});
      return;
    }
  }
  QB_INFO(log::db, "Native search ready", {"path", display_path(path)});
  // The assignment replaces the whole index, so it does not depend on the state an earlier holder
  // left behind.
  auto guard = slot->lock_ignoring_poison();
  guard.index() = std::move(*loaded);
}

Status prefetch_source(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<char> buffer(prefetch_buffer);
  std::uint64_t read_total = 0;
  std::uint64_t reported_gib = 0;
  while (read_total < size) {
    // Keeps the last read within the size taken at the start: a 20 MiB file is read as 8, 8 and 4
    // MiB.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - read_total));
    ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0) return Error::os(errno);
    // The file became shorter than its recorded size; without this the loop would never end.
    if (got == 0) break;
    read_total += static_cast<std::uint64_t>(got);
    // Whole GiB are compared, so a message appears once per GiB passed, first after 128 full reads
    // of 8 MiB.
    if (read_total / (1ull << 30) > reported_gib) {
      reported_gib = read_total / (1ull << 30);
      QB_INFO(log::search, "Native search source prefetched", {"read_bytes", read_total}, {"total_bytes", size});
    }
  }
  return {};
}

Status check_cache_reuse(SearchIndex& index, Connection& connection, bool immutable_source) {
  // An index with an identity can be compared with the source's revisions and caught up. One
  // without has nothing to compare, so the caller must vouch for the source through
  // `immutable_source`.
  if (index.base.identity) {
    bool current = QB_TRY(sync_search_index(index, connection, std::nullopt));
    if (!current) return Error("benchmark source is older than the cached index");
    return {};
  }
  if (!immutable_source) {
    return Error("untracked cache reuse requires --immutable-source and the same frozen SQLite snapshot");
  }
  auto max_id = QB_TRY(connection.prepare("SELECT coalesce(max(id),0) FROM torrents"));
  if (!QB_TRY(max_id.step())) return Error("query returned no rows");
  const std::int64_t source_max = max_id.column_int64(0);
  // Takes the last document as the one with the largest id, which holds while `documents` is in
  // ascending id order. An empty index gives 0, matching the query's answer for an empty table.
  const std::int64_t index_max = index.base.documents.empty() ? 0 : index.base.documents.back().id;
  if (source_max != index_max) return Error("cached index and frozen snapshot have different max ids");
  return {};
}

}  // namespace qb
