/*
 * Turns overlay size, waiting changes and time since the last fold into one refresh action.
 * `refresh_action` weighs the other functions' answers and keeps no state, so callers pass current
 * figures each time.
 */
#include "search/fold_limits.hpp"

#include <algorithm>

namespace qb {

std::uint64_t fold_bound(std::uint64_t snapshot_documents, const FoldLimits& limits) {
  // Integer division rounds down: at 10 percent, 1005 documents give 100 and an empty snapshot
  // gives 0.
  return std::min(snapshot_documents * limits.overlay_percent / 100, limits.overlay_cap);
}

std::uint64_t overlay_ceiling(std::uint64_t snapshot_documents, const FoldLimits& limits) {
  return fold_bound(snapshot_documents, limits) + limits.ceiling_slack;
}

bool fold_may_start(std::optional<std::chrono::steady_clock::duration> since_last_fold, const FoldLimits& limits) {
  return !since_last_fold || *since_last_fold >= limits.spacing;
}

RefreshAction refresh_action(std::uint64_t overlay, std::uint64_t waiting, std::uint64_t snapshot_documents,
                             std::optional<std::chrono::steady_clock::duration> since_last_fold,
                             const FoldLimits& limits) {
  const bool may_fold = fold_may_start(since_last_fold, limits);
  const std::uint64_t ceiling = overlay_ceiling(snapshot_documents, limits);
  // The first test keeps `ceiling - overlay` from wrapping. An exact fit still catches up: ceiling
  // 100, overlay 90, waiting 10.
  if (waiting > 0 && (overlay >= ceiling || waiting > ceiling - overlay)) {
    return may_fold ? RefreshAction::fold_batch : RefreshAction::hold;
  }
  if (waiting > 0) return RefreshAction::catch_up;
  if (overlay > fold_bound(snapshot_documents, limits) && may_fold) return RefreshAction::fold;
  return RefreshAction::none;
}

}  // namespace qb
