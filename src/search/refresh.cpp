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
// take on, or than the overlay's ceiling leaves room for, is left to the next refresh cycle.
Status catch_up_quickly(const Database& database, SearchIndex& index, const CancelFlag& cancel) {
  auto lease = QB_TRY(database.lease());
  auto transaction = QB_TRY(Transaction::begin(lease.connection()));
  if (QB_TRY(changes_exceed(index, lease.connection(), std::min(locked_sync_limit, overlay_room(index))))) return {};
  QB_TRY(sync_search_index(index, lease.connection(), cancel));
  return transaction.commit();
}

}  // namespace

SearchRefresh::SearchRefresh(Database database, std::filesystem::path store_path, FoldLimits limits,
                             std::stop_token stop)
    : database_(std::move(database)), store_path_(std::move(store_path)), limits_(limits), stop_(std::move(stop)) {}

Status SearchRefresh::run(TimePoint now) {
  const auto& slot = database_.search_slot();
  if (!slot || stop_.stop_requested()) return {};
  const auto since_last_fold =
      last_fold_ ? std::optional<std::chrono::steady_clock::duration>(now - *last_fold_) : std::nullopt;
  auto looked = look();
  if (!looked) {
    if (stop_.stop_requested()) return {};
    return std::move(looked).error();
  }
  if (!*looked) {
    // Still warming, or the warm-up failed; or a fold let the index go and it could not be loaded again: the next
    // fold builds it.
    if (released_ && fold_may_start(since_last_fold, limits_)) fold(now, 0, 0, true);
    return {};
  }
  switch (refresh_action((*looked)->overlay, (*looked)->waiting, (*looked)->documents, since_last_fold, limits_)) {
    case RefreshAction::fold_batch:
      fold(now, (*looked)->overlay, fold_bound((*looked)->documents, limits_), true);
      return {};
    case RefreshAction::hold:
      hold(**looked, now);
      return {};
    case RefreshAction::catch_up: {
      auto caught_up = refresh_search_index(database_, CancelFlag(stop_));
      if (!caught_up) {
        if (stop_.stop_requested()) return {};
        return std::move(caught_up).error();
      }
      // More came between the look and the catch-up's own read: the next cycle decides on them.
      if (!*caught_up) return {};
      holding_ = false;
      break;
    }
    case RefreshAction::fold:
    case RefreshAction::none:
      break;
  }
  std::uint64_t overlay = 0;
  std::uint64_t documents = 0;
  {
    auto guard = QB_TRY(slot->lock());
    if (!guard.index()) return {};
    overlay = guard.index()->overlay.overlay_documents.size();
    documents = guard.index()->base.documents.size();
  }
  // A store whose save failed is folded again for the file's sake, however small its overlay.
  if (refresh_action(overlay, 0, documents, since_last_fold, limits_) == RefreshAction::fold ||
      (unsaved_ && fold_may_start(since_last_fold, limits_))) {
    fold(now, overlay, fold_bound(documents, limits_), false);
  }
  return {};
}

Result<std::optional<SearchRefresh::Look>> SearchRefresh::look() {
  Look look;
  SyncStart start;
  std::uint64_t ceiling = 0;
  {
    auto guard = QB_TRY(database_.search_slot()->lock());
    if (!guard.index()) return std::nullopt;
    SearchIndex& index = *guard.index();
    look.overlay = index.overlay.overlay_documents.size();
    look.documents = index.base.documents.size();
    ceiling = overlay_ceiling(look.documents, limits_);
    index.overlay_ceiling = ceiling;
    start = sync_start(index);
  }
  // Counted without the slot's lock: a search that catches up meanwhile only makes the count too high, never too low.
  auto lease = QB_TRY(database_.lease());
  auto transaction = QB_TRY(Transaction::begin(lease.connection()));
  look.waiting = QB_TRY(count_changes(start, lease.connection(), ceiling + 1));
  return look;
}

void SearchRefresh::hold(const Look& look, TimePoint now) {
  if (holding_) return;
  holding_ = true;
  const auto left = last_fold_ ? limits_.spacing - (now - *last_fold_) : std::chrono::steady_clock::duration();
  QB_INFO(log::db, "Native search changes wait for the next fold", {"overlay_documents", look.overlay},
          {"fold_in_seconds", std::chrono::duration_cast<std::chrono::seconds>(left).count()});
}

void SearchRefresh::release_for_fold() {
  std::optional<SearchIndex> old;
  {
    auto guard = database_.search_slot()->lock_ignoring_poison();
    old = std::exchange(guard.index(), std::nullopt);
  }
  if (old) released_ = true;
  // Freed after the lock, and handed back before the build takes as much again.
  old.reset();
  malloc_trim(0);
}

void SearchRefresh::load_again() {
  auto loaded = load_search_index(database_, store_path_, CancelFlag(stop_), limits_);
  if (!loaded) {
    if (stop_.stop_requested()) return;
    QB_ERROR(log::db, "Native search store not loaded again; serving from SQLite until the next fold",
             {"error", loaded.error().message()});
    return;
  }
  auto guard = database_.search_slot()->lock_ignoring_poison();
  if (!guard.index()) guard.index() = std::move(*loaded);
  released_ = false;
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
  holding_ = false;
  const auto started = std::chrono::steady_clock::now();
  QB_INFO(log::db, "Native search fold started", {"overlay_documents", overlay_before}, {"large_batch", large_batch});
  // While a fold takes in changes the old index could not answer for, searches use SQLite until the swap: the old
  // index goes whole, so that the fold holds one store, not two; should the build fail, it is loaded again from the
  // store file, which the fold leaves as it was. A large overlay does not live on beside the fresh index either.
  if (large_batch) {
    release_for_fold();
  } else if (overlay_before > limits_.kept_overlay_bounds * bound) {
    leave_to_fold();
  } else {
    // What earlier work freed (a keyword search's memory while SQLite answered) is handed back before the build
    // takes a store's worth again.
    malloc_trim(0);
  }
  auto outcome = build_and_swap();
  if (outcome) released_ = false;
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
    if (released_) load_again();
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
  fresh.overlay_ceiling = overlay_ceiling(fresh.base.documents.size(), limits_);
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
