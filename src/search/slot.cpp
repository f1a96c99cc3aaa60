#include "search/slot.hpp"

#include <thread>

namespace qb {

Result<SearchIndexSlot::Guard> SearchIndexSlot::lock() {
  Guard guard(*this);
  if (poisoned_) return Error(std::string(lock_poisoned_message));
  return guard;
}

void SearchIndexSlot::let_waiters_in() const {
  // Searches skip the lock while the index is catching up, so only the few that were already waiting count.
  while (waiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

bool SearchIndexSlot::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

}  // namespace qb
