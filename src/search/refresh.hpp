#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "common/result.hpp"
#include "db/database.hpp"
#include "search/sync.hpp"

namespace qb {

// When a running server folds the store's overlay back into a fresh snapshot. Every change since the snapshot
// costs memory and query time until then, and a restart replays them all.
struct FoldLimits {
  std::uint64_t overlay_percent = 10;  // of the snapshot's documents
  std::uint64_t overlay_cap = 50000;
  std::chrono::steady_clock::duration spacing = std::chrono::minutes(10);  // between the starts of two folds
  // The largest overlay a fold keeps answering searches beside its build, in fold bounds. A routine fold starts just
  // past one bound and keeps answering from the store; an overlay that grew far past it (a large batch caught up
  // within the spacing) is let go when the fold starts, so that it does not live on beside the fresh store, and
  // searches answer from SQLite until the swap. A batch of more than `caught_up_batch` waiting changes that would
  // take the overlay past the bound is not caught up at all: the fold reads it from the database.
  std::uint64_t kept_overlay_bounds = 2;
  std::uint64_t caught_up_batch = locked_sync_limit;
};

// The number of overlay entries (deletions included) beyond which a fold is due: the smaller of
// `overlay_percent` of the snapshot's documents and `overlay_cap`.
std::uint64_t fold_bound(std::uint64_t snapshot_documents, const FoldLimits& limits);

// The refresh of a running server. Each cycle brings the index in the database's slot up to date; when its
// overlay has outgrown `fold_bound` and the last fold started at least `spacing` ago, it builds a fresh index from
// the database (the build of build-search-index, on its own read transaction, saved over the store file) while
// searches go on with the old one, then swaps it in under the slot's lock. A batch of waiting changes that would
// take the overlay past the bound is folded in without being caught up first; an overlay far past the bound is let
// go as the fold starts (see FoldLimits). A fold that fails keeps the old index, with its
// overlay or to be caught up again in parts; one whose save alone fails swaps the fresh index in all the same.
// Either failure is logged, shown as the slot's fold error and tried again once `spacing` has passed. Runs one
// cycle at a time. A stop request (the server shutting down) ends a catch-up or a fold between batches, the old
// index and file kept.
class SearchRefresh {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  SearchRefresh(Database database, std::filesystem::path store_path, FoldLimits limits = {}, std::stop_token stop = {});

  // One cycle at `now` (blocking). Fails only when bringing the index up to date fails; a fold logs its own
  // outcome.
  Status run(TimePoint now);

  // Test seam: runs after the fresh index was built and saved (or its save failed), before it is swapped in.
  void set_before_swap(std::function<void()> hook) { before_swap_ = std::move(hook); }

 private:
  struct Folded {
    std::uint64_t documents = 0;
    std::optional<Error> save_error;  // the fresh index was swapped in, but the store file is the old one
  };

  bool spaced(TimePoint now) const;
  struct DueFold {
    std::uint64_t overlay = 0;
    std::uint64_t bound = 0;
  };
  // The overlay's size and the fold bound when a batch too large to catch up first would take it past the bound.
  Result<std::optional<DueFold>> batch_due_for_fold();
  void fold(TimePoint now, std::uint64_t overlay_before, std::uint64_t bound, bool large_batch);
  // Takes the index in the slot out of the searches' way until the swap and lets its overlay go.
  void leave_to_fold();
  Result<Folded> build_and_swap();

  Database database_;
  std::filesystem::path store_path_;
  FoldLimits limits_;
  std::stop_token stop_;
  std::function<void()> before_swap_;
  std::optional<TimePoint> last_fold_;
  bool unsaved_ = false;  // the index in the slot was never written to the store file
};

}  // namespace qb
