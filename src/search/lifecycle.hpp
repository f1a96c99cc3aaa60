#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "common/result.hpp"
#include "db/database.hpp"
#include "db/query_interrupt.hpp"
#include "search/fold_limits.hpp"
#include "search/index.hpp"
#include "search/status.hpp"

namespace qb {

class Connection;

// Refuses an output path that resolves to the database file or its -wal / -shm file, or that has no file
// name. The database path must exist; a missing output is resolved through its parent directory.
Status check_search_output_path(const std::filesystem::path& database_path, const std::filesystem::path& output);

// Starts the read of the caller's transaction, so that every later statement in it sees this one snapshot.
Status pin_read_snapshot(Connection& connection);

// The settings of a connection that reads a whole database once (a scratch copy, the benchmark's source): a
// page cache of `cache_size_mib`, temporary data in memory, no trusted schema.
Status set_bulk_read_pragmas(Connection& connection, std::uint32_t cache_size_mib);

// Builds the store from the source connection inside the caller's transaction, or, with a scratch path,
// from a new online-backup copy of the database made at that path (which stays on disk).
Result<SearchIndex> copy_scratch_snapshot(const std::filesystem::path& database_path, Connection& source,
                                          std::uint32_t cache_size_mib,
                                          const std::optional<std::filesystem::path>& snapshot,
                                          const std::optional<std::filesystem::path>& output,
                                          std::stop_token stop = {});

struct BuiltSearchIndex {
  SearchIndex index;  // its `index_bytes` is the size of the file written
  IndexReport report;
};

// The build of build-search-index without its save: tracking, then the index built inside one read transaction.
// The output path is checked, not written. A stop request ends it between batches of rows with
// `build_stopped_message`.
Result<SearchIndex> build_unsaved_search_index(const Database& database, const std::filesystem::path& output,
                                               const std::optional<std::filesystem::path>& snapshot,
                                               std::stop_token stop = {});

// The body of build-search-index: tracking, build inside one read transaction, save; answers the index with
// its report. A stop request ends the build between batches of rows, or before the save: the store file is
// left as it was.
Result<BuiltSearchIndex> build_and_save_search_index(const Database& database, const std::filesystem::path& output,
                                                     const std::optional<std::filesystem::path>& snapshot,
                                                     std::stop_token stop = {});

// build_and_save_search_index's report alone.
Result<IndexReport> build_search_index(const Database& database, const std::filesystem::path& output,
                                       const std::optional<std::filesystem::path>& snapshot, std::stop_token stop = {});

// Brings the index up to the database's current revision, on a connection and read transaction of its own,
// reading and applying the changes in parts: true. False, with nothing applied, when they would take its overlay
// past its ceiling: they are left for a fold. On an error the index may be left half caught up (`catching_up`), for
// a later refresh to finish.
Result<bool> sync_with_database(const Database& database, SearchIndex& index,
                                const std::optional<CancelFlag>& cancel = std::nullopt);

// Loads the store file and brings it up to the database's current revision. With `limits` (a server's), the index
// gets its overlay's ceiling first, and changes that would take the overlay past it are left for the first fold:
// the index then stands for the file's revision and searches answer from SQLite until that fold.
Result<SearchIndex> load_search_index(const Database& database, const std::filesystem::path& path,
                                      const std::optional<CancelFlag>& cancel = std::nullopt,
                                      const std::optional<FoldLimits>& limits = std::nullopt);

// Brings the index in the database's slot up to date; nothing without a slot or an index. The changes are read
// in parts without the slot's lock and applied in smaller parts, the lock let go between them, so that a large
// batch neither waits in memory whole nor holds up the searches: until the last part they answer from SQLite
// (`SearchIndexSlot::catching_up`). When a search brought the index up to date first, what was read is dropped. A
// cancelled catch-up is finished by the next one. Changes that would take the overlay past its ceiling are not read
// at all: false, for a fold to take them in. `between_parts` is a test seam, called with the lock let go.
Result<bool> refresh_search_index(const Database& database, const std::optional<CancelFlag>& cancel = std::nullopt,
                                  const std::function<void()>& between_parts = {});

// Gives the database a new, empty slot (searches see "warming" from now on) and answers it.
std::shared_ptr<SearchIndexSlot> install_search_slot(Database& database);

// The warm-up's blocking body: load the store file, else rebuild it and load again, and put the index into
// the database's slot; logs "Native search ready", or the WARN and ERROR events of an unusable cache. A stop
// request ends its catch-up or rebuild early and leaves the slot empty. The index's overlay is held to the
// ceiling of `limits`, the limits of the server's refresh.
void run_search_warmup(const Database& database, const std::filesystem::path& path, std::stop_token stop = {},
                       const FoldLimits& limits = {});

// Reads the file once from start to end so that a following build finds its pages in the page cache.
Status prefetch_source(const std::filesystem::path& path);

// Decides whether an index loaded from a file may stand for the benchmark's source (inside its read
// transaction); may bring the index up to date with the source.
Status check_cache_reuse(SearchIndex& index, Connection& connection, bool immutable_source);

}  // namespace qb
