#include "search/slot.hpp"

namespace qb {

Result<SearchIndexSlot::Guard> SearchIndexSlot::lock() {
  Guard guard(*this);
  if (poisoned_) return Error(std::string(lock_poisoned_message));
  return guard;
}

bool SearchIndexSlot::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

}  // namespace qb
