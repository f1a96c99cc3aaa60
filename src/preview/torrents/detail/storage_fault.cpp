/*
 * Keeps the first storage failure until a retry clears it; later failures change neither its text
 * nor its retry time, so repeated errors cannot postpone the retry.
 */
#include "preview/torrents/detail/storage_fault.hpp"

namespace qb::preview::detail {

bool StorageFault::record(std::string error, bool out_of_space, Clock::time_point now) {
  if (error_) return false;
  error_ = std::move(error);
  out_of_space_ = out_of_space;
  next_try_ = now + retry_spacing;
  return true;
}

bool StorageFault::try_again(Clock::time_point now, bool room) {
  if (!due(now) || !room) return false;
  error_.reset();
  out_of_space_ = false;
  return true;
}

}  // namespace qb::preview::detail
