#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "search/sync.hpp"

namespace qb {

// When a running server folds the store's overlay back into a fresh snapshot. Every change since the snapshot
// costs memory and query time until then, and a restart replays them all.
struct FoldLimits {
  std::uint64_t overlay_percent = 10;  // of the snapshot's documents
  std::uint64_t overlay_cap = 50000;
  std::chrono::steady_clock::duration spacing = std::chrono::minutes(10);  // between the starts of two folds
  // How far past the fold bound the overlay may grow while no fold may start: a search's own catch-up at most.
  // Changes that would take it further wait unapplied for the next fold, which reads them from the database, and
  // searches answer from SQLite meanwhile; so the overlay, and the memory a fold holds beside its build, stay bounded
  // however large the batches and however soon after a fold they come.
  std::uint64_t ceiling_slack = locked_sync_limit;
  // The largest overlay a fold keeps answering searches beside its build, in fold bounds. A routine fold starts just
  // past one bound and keeps answering from the store; an overlay far past it (possible only beside a small store,
  // whose bound is below the slack) is let go when the fold starts, and searches answer from SQLite until the swap.
  std::uint64_t kept_overlay_bounds = 2;
};

// The number of overlay entries (deletions included) beyond which a fold is due: the smaller of
// `overlay_percent` of the snapshot's documents and `overlay_cap`.
std::uint64_t fold_bound(std::uint64_t snapshot_documents, const FoldLimits& limits);

// The most overlay entries a catch-up may lead to: the fold bound and its slack.
std::uint64_t overlay_ceiling(std::uint64_t snapshot_documents, const FoldLimits& limits);

enum class RefreshAction {
  none,        // nothing waits and no fold is due
  catch_up,    // the waiting changes fit under the overlay's ceiling: apply them
  hold,        // they would take the overlay past its ceiling and no fold may start yet: they wait unapplied
  fold,        // the overlay is past its bound: a fresh snapshot, the old store answering until the swap
  fold_batch,  // the waiting changes would take the overlay past its ceiling: a fresh snapshot takes them in from the
               // database, the overlay let go at once (the old store could not answer for them anyway)
};

// Whether a fold may start: none has yet, or the last one started at least the spacing ago.
bool fold_may_start(std::optional<std::chrono::steady_clock::duration> since_last_fold, const FoldLimits& limits);

// What a refresh cycle does with `waiting` change rows (each at most one new overlay entry; a count capped past the
// ceiling is enough) beside an overlay of `overlay` entries. After a catch-up, asked again with nothing waiting, it
// says whether a routine fold is due.
RefreshAction refresh_action(std::uint64_t overlay, std::uint64_t waiting, std::uint64_t snapshot_documents,
                             std::optional<std::chrono::steady_clock::duration> since_last_fold,
                             const FoldLimits& limits);

}  // namespace qb
