#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/query_interrupt.hpp"
#include "search/index.hpp"

namespace qb {

class Connection;

// Folds the change rows newer than the index's revision into its overlay, inside the caller's read
// transaction. true: the index answers for the transaction's revision; false: it already holds newer
// changes than the transaction sees, or is halfway through applying a batch in parts (unchanged). On an error
// the index is unchanged.
Result<bool> sync_search_index(SearchIndex& index, Connection& connection, const std::optional<CancelFlag>& cancel);

// The most change rows a search syncs under the slot's lock, well under a second of reading, tokenizing and
// applying on a large store. A search that finds more waiting answers from SQLite; the refresh reads them
// without the lock and applies them in parts.
inline constexpr std::uint64_t locked_sync_limit = 2048;

// Whether more than `limit` change rows lie between the index's revision and the revision the caller's read
// transaction sees. Fails as the sync would when the index cannot be brought up to date at all.
Result<bool> changes_exceed(const SearchIndex& index, Connection& connection, std::uint64_t limit);

// How many more overlay entries a catch-up may lead to under the index's ceiling.
std::uint64_t overlay_room(const SearchIndex& index);

// A sync in steps, so that its reading, the slow part, can run while others use the index: copy what the reading
// needs of the index, read changes without the index, then apply them under the index's lock.

// What the reading needs of the index.
struct SyncStart {
  std::optional<std::string> identity;
  std::int64_t base_revision = 0;
  std::int64_t current_revision = 0;
  std::vector<std::string> sources;
  bool catching_up = false;  // a batch was left half applied: reading again from the same revision finishes it
};
SyncStart sync_start(const SearchIndex& index);

// The change rows between the start's revision and the revision the caller's read transaction sees, counted no
// further than `cap` (each is at most one new overlay entry). Fails as the sync would when the index cannot be
// brought up to date at all.
Result<std::uint64_t> count_changes(const SyncStart& start, Connection& connection, std::uint64_t cap);

// One change row as read, before anything is applied: the current document (none when the row is gone) and,
// when its text changed, its distinct terms in ascending order.
struct PendingChange {
  std::uint32_t id = 0;
  std::optional<Document> document;
  std::optional<std::vector<std::string>> terms;
};

// The changes between a start and the transaction's revision, read in parts and not yet applied: the change rows
// are read by revision, a part at a time, so that what waits to be applied stays bounded however large the batch.
struct PendingSync {
  SyncStart start;  // its sources grown by the names the parts read so far brought
  std::size_t start_sources = 0;
  std::int64_t revision = 0;      // the transaction's
  bool ahead = false;             // the index holds newer changes than the transaction sees: nothing to apply
  std::int64_t read_through = 0;  // the revision of the last change row read
  bool all_read = false;
  std::vector<PendingChange> changes;  // the part read last
  std::size_t applied = 0;             // of `changes`
  std::uint64_t applied_total = 0;     // of every part
};

// The reading of a sync, inside the caller's read transaction: the tracking state, then the first `count` change
// rows with their documents and terms (every row with SIZE_MAX). Fails as sync_search_index does.
Result<PendingSync> read_pending_sync(SyncStart start, Connection& connection, const std::optional<CancelFlag>& cancel,
                                      std::size_t count = SIZE_MAX);

// Whether the part read has been applied and change rows remain to be read, in the same read transaction.
bool needs_reading(const PendingSync& pending);

// Reads the next `count` change rows with their documents and terms in place of the part applied.
Status read_pending_part(PendingSync& pending, Connection& connection, const std::optional<CancelFlag>& cancel,
                         std::size_t count);

enum class ApplyProgress {
  moved,    // the index was brought up to date or replaced since the reading started: nothing applied
  partial,  // more to apply, or to read first (`needs_reading`); meanwhile the index is `catching_up`
  done,     // the index answers for the revision read
};

// Applies the next `count` changes of the part read (all of them with SIZE_MAX); the caller holds the index's lock
// for each part and may let it go between parts. Cannot fail.
ApplyProgress apply_pending_part(SearchIndex& index, PendingSync& pending, std::size_t count);

}  // namespace qb
