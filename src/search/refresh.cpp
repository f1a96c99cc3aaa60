#include "search/refresh.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "search/lifecycle.hpp"
#include "search/slot.hpp"

namespace qb {

std::uint64_t fold_bound(std::uint64_t snapshot_documents, const FoldLimits& limits) {
  return std::min(snapshot_documents * limits.overlay_percent / 100, limits.overlay_cap);
}

SearchRefresh::SearchRefresh(Database database, std::filesystem::path store_path, FoldLimits limits)
    : database_(std::move(database)), store_path_(std::move(store_path)), limits_(limits) {}

bool SearchRefresh::spaced(TimePoint now) const { return !last_fold_ || now - *last_fold_ >= limits_.spacing; }

Status SearchRefresh::run(TimePoint now) {
  const auto& slot = database_.search_slot();
  if (!slot) return {};
  if (failed_) {
    if (spaced(now)) fold(now, overlay_before_);
    return {};
  }
  QB_TRY(refresh_search_index(database_));
  std::uint64_t overlay = 0;
  std::uint64_t documents = 0;
  {
    auto guard = QB_TRY(slot->lock());
    if (!guard.index()) return {};  // still warming, or the warm-up failed
    overlay = guard.index()->overlay.overlay_documents.size();
    documents = guard.index()->base.documents.size();
  }
  if (overlay > fold_bound(documents, limits_) && spaced(now)) fold(now, overlay);
  return {};
}

void SearchRefresh::fold(TimePoint now, std::uint64_t overlay_before) {
  last_fold_ = now;
  overlay_before_ = overlay_before;
  const auto started = std::chrono::steady_clock::now();
  auto documents = build_and_swap();
  if (!documents) {
    QB_ERROR(log::db, "Native search fold failed; serving from SQLite", {"error", documents.error().message()});
    std::optional<SearchIndex> dropped;
    {
      auto guard = database_.search_slot()->lock_ignoring_poison();
      dropped = std::move(guard.index());
      guard.index().reset();
    }
    failed_ = true;
    return;
  }
  failed_ = false;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  QB_INFO(log::db, "Native search folded", {"documents", *documents}, {"elapsed_seconds", seconds},
          {"overlay_documents", overlay_before});
}

Result<std::uint64_t> SearchRefresh::build_and_swap() {
  auto built = QB_TRY(build_and_save_search_index(database_, store_path_, std::nullopt));
  SearchIndex& fresh = built.index;
  if (before_swap_) before_swap_();
  // Catch up with the changes written during the build before taking the lock, so that the swap itself only
  // applies the last few.
  QB_TRY(sync_with_database(database_, fresh));
  const std::uint64_t documents = fresh.base.documents.size();
  std::optional<SearchIndex> old;
  {
    auto guard = QB_TRY(database_.search_slot()->lock());
    QB_TRY(sync_with_database(database_, fresh));
    old = std::move(guard.index());
    guard.index() = std::move(fresh);
  }
  // The old index is freed here, after the lock: searches need not wait for millions of frees.
  return documents;
}

}  // namespace qb
