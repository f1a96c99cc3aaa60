#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "common/result.hpp"
#include "db/database.hpp"
#include "search/fold_limits.hpp"
#include "search/sync.hpp"

namespace qb {

// The refresh of a running server. Each cycle looks at the changes waiting for the index in the database's slot and
// does what `refresh_action` says: catches them up when they fit under the overlay's ceiling; else leaves them
// waiting (searches answer from SQLite) until the last fold started at least `spacing` ago, and then folds them in
// from the database without catching them up, the old index let go meanwhile (the slot is empty, "warming", until
// the swap; a failed fold loads the store file again). When the overlay has outgrown `fold_bound`
// and a fold may start, a routine fold builds a fresh index from the database (the build of build-search-index, on
// its own read transaction, saved over the store file) while searches go on with the old one, then swaps it in
// under the slot's lock. A fold that fails keeps the old index (with its overlay, to be caught up again, or loaded
// again); one whose save alone fails swaps the fresh index in all the same. Either failure is logged, shown as the
// slot's fold error and tried again once `spacing` has passed. Runs one cycle at a time. A stop request (the server
// shutting down) ends a catch-up or a fold between batches, the old index and file kept.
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
  // The index in the slot as a cycle finds it: its overlay, its snapshot's documents and the change rows waiting
  // for it, counted no further than past its ceiling.
  struct Look {
    std::uint64_t overlay = 0;
    std::uint64_t documents = 0;
    std::uint64_t waiting = 0;
  };

  // None while the slot is empty. Gives the index its ceiling first.
  Result<std::optional<Look>> look();
  void hold(const Look& look, TimePoint now);
  void fold(TimePoint now, std::uint64_t overlay_before, std::uint64_t bound, bool large_batch);
  // Takes the index in the slot out of the searches' way until the swap and lets its overlay go.
  void leave_to_fold();
  // Takes the index out of the slot and frees it; searches use SQLite ("warming") until the swap.
  void release_for_fold();
  // After a fold failed that had released the index: the store file, as the fold left it, into the slot.
  void load_again();
  Result<Folded> build_and_swap();

  Database database_;
  std::filesystem::path store_path_;
  FoldLimits limits_;
  std::stop_token stop_;
  std::function<void()> before_swap_;
  std::optional<TimePoint> last_fold_;
  bool unsaved_ = false;   // the index in the slot was never written to the store file
  bool holding_ = false;   // changes wait for the next fold; logged once per wait
  bool released_ = false;  // a fold took the index out of the slot and nothing has replaced it yet
};

}  // namespace qb
