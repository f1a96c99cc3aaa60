#include "search/refresh.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "common/log.hpp"
#include "config/config.hpp"
#include "db/connection.hpp"
#include "search/build.hpp"
#include "search/lifecycle.hpp"
#include "search/slot.hpp"
#include "search/store_file.hpp"
#include "search/sync.hpp"

namespace qb {

namespace {

// The catch-up of the fold's fresh index before and during its swap: a batch larger than a locked sync should
// take on is left to the next refresh, which reads it in parts without the lock.
Status catch_up_quickly(const Database& database, SearchIndex& index, const CancelFlag& cancel) {
  auto lease = QB_TRY(database.lease());
  auto transaction = QB_TRY(Transaction::begin(lease.connection()));
  if (QB_TRY(changes_exceed(index, lease.connection(), locked_sync_limit))) return {};
  QB_TRY(sync_search_index(index, lease.connection(), cancel));
  return transaction.commit();
}

}  // namespace

std::uint64_t fold_bound(std::uint64_t snapshot_documents, const FoldLimits& limits) {
  return std::min(snapshot_documents * limits.overlay_percent / 100, limits.overlay_cap);
}

SearchRefresh::SearchRefresh(Database database, std::filesystem::path store_path, FoldLimits limits,
                             std::stop_token stop)
    : database_(std::move(database)), store_path_(std::move(store_path)), limits_(limits), stop_(std::move(stop)) {}

bool SearchRefresh::spaced(TimePoint now) const { return !last_fold_ || now - *last_fold_ >= limits_.spacing; }

Status SearchRefresh::run(TimePoint now) {
  const auto& slot = database_.search_slot();
  if (!slot || stop_.stop_requested()) return {};
  if (spaced(now)) {
    auto due = batch_due_for_fold();
    if (!due) {
      if (stop_.stop_requested()) return {};
      return std::move(due).error();
    }
    if (*due) {
      fold(now, (*due)->overlay, (*due)->bound, true);
      return {};
    }
  }
  if (auto refreshed = refresh_search_index(database_, CancelFlag(stop_)); !refreshed) {
    if (stop_.stop_requested()) return {};
    return refreshed;
  }
  std::uint64_t overlay = 0;
  std::uint64_t documents = 0;
  {
    auto guard = QB_TRY(slot->lock());
    if (!guard.index()) return {};  // still warming, or the warm-up failed
    overlay = guard.index()->overlay.overlay_documents.size();
    documents = guard.index()->base.documents.size();
  }
  // A store whose save failed is folded again for the file's sake, however small its overlay.
  const std::uint64_t bound = fold_bound(documents, limits_);
  if ((overlay > bound || unsaved_) && spaced(now)) fold(now, overlay, bound, false);
  return {};
}

Result<std::optional<SearchRefresh::DueFold>> SearchRefresh::batch_due_for_fold() {
  auto lease = QB_TRY(database_.lease());
  auto transaction = QB_TRY(Transaction::begin(lease.connection()));
  auto guard = QB_TRY(database_.search_slot()->lock());
  if (!guard.index()) return std::nullopt;
  const SearchIndex& index = *guard.index();
  const std::uint64_t overlay = index.overlay.overlay_documents.size();
  const std::uint64_t bound = fold_bound(index.base.documents.size(), limits_);
  // Each change row is a torrent of its own, so the overlay grows by at most as many entries as rows wait.
  if (!QB_TRY(changes_exceed(index, lease.connection(), limits_.caught_up_batch))) return std::nullopt;
  if (overlay <= bound && !QB_TRY(changes_exceed(index, lease.connection(), bound - overlay))) return std::nullopt;
  return DueFold{overlay, bound};
}

void SearchRefresh::leave_to_fold() {
  IndexOverlay overlay;
  {
    auto guard = database_.search_slot()->lock();
    if (!guard || !guard->index()) return;
    SearchIndex& index = *guard->index();
    // Searches leave it to SQLite from now on and no longer sync it: should the fold fail, the next refresh
    // catches it up from where it stands.
    index.catching_up = true;
    overlay = std::exchange(index.overlay, IndexOverlay());
    index.current_revision = index.base.revision;
  }
  // Freed after the lock, and handed back before the build takes as much again.
  overlay = IndexOverlay();
  malloc_trim(0);
}

void SearchRefresh::fold(TimePoint now, std::uint64_t overlay_before, std::uint64_t bound, bool large_batch) {
  last_fold_ = now;
  const auto started = std::chrono::steady_clock::now();
  QB_INFO(log::db, "Native search fold started", {"overlay_documents", overlay_before}, {"large_batch", large_batch});
  // Neither a batch the fold takes in nor a large overlay lives on in the old index beside the fresh one. While
  // the fold takes a batch in, searches go to SQLite anyway, so the overlay goes however small it is.
  if (large_batch || overlay_before > limits_.kept_overlay_bounds * bound) leave_to_fold();
  auto outcome = build_and_swap();
  if (!outcome && stop_.stop_requested()) {
    QB_INFO(log::db, "Native search fold stopped");
    return;
  }
  // The old index, or the fresh one that could not be used, was freed on this thread; without a trim the
  // allocator keeps most of its pages, and a server that folds every few minutes grows by a store each time.
  malloc_trim(0);
  std::optional<std::string> failure;
  if (!outcome) {
    QB_ERROR(log::db, "Native search fold failed; serving from the current store",
             {"error", outcome.error().message()});
    failure = "fold failed: " + outcome.error().message();
  } else {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    QB_INFO(log::db, "Native search folded", {"documents", outcome->documents}, {"elapsed_seconds", seconds},
            {"overlay_documents", overlay_before});
    unsaved_ = outcome->save_error.has_value();
    if (outcome->save_error) {
      QB_ERROR(log::db, "Native search store file not saved; serving the fresh store",
               {"error", outcome->save_error->message()}, {"path", display_path(store_path_)});
      failure = "store file not saved: " + outcome->save_error->message();
    }
  }
  database_.search_slot()->lock_ignoring_poison().fold_error() = std::move(failure);
}

Result<SearchRefresh::Folded> SearchRefresh::build_and_swap() {
  SearchIndex fresh = QB_TRY(build_unsaved_search_index(database_, store_path_, std::nullopt, stop_));
  if (stop_.stop_requested()) return Error(std::string(build_stopped_message));
  Folded folded;
  // The file is only where the next start begins: a fresh index that could not be saved is as right as one
  // that was, and replaces the old one all the same. A failed save leaves the old file as it was.
  if (auto size = save_snapshot(fresh, store_path_)) {
    fresh.index_bytes = *size;
  } else {
    folded.save_error = std::move(size).error();
  }
  if (before_swap_) before_swap_();
  // Catch up with the changes written during the build before taking the lock, so that the swap itself only
  // applies the last few. A larger batch is the next refresh's, once the old index is gone: caught up here, it
  // would live beside both.
  const CancelFlag cancel(stop_);
  QB_TRY(catch_up_quickly(database_, fresh, cancel));
  folded.documents = fresh.base.documents.size();
  std::optional<SearchIndex> old;
  {
    auto guard = QB_TRY(database_.search_slot()->lock());
    QB_TRY(catch_up_quickly(database_, fresh, cancel));
    old = std::move(guard.index());
    guard.index() = std::move(fresh);
  }
  // The old index is freed here, after the lock: searches need not wait for millions of frees.
  return folded;
}

}  // namespace qb
