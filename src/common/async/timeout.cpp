/*
 * Turns a relative wait into a point on the steady clock; zero or negative durations give the
 * current time.
 */
#include "common/async/timeout.hpp"

namespace qb::async {

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration duration) {
  auto now = std::chrono::steady_clock::now();
  if (duration <= std::chrono::steady_clock::duration::zero()) return now;
  // Subtracts first, since now + duration could itself overflow.
  if (duration >= std::chrono::steady_clock::time_point::max() - now)
    return std::chrono::steady_clock::time_point::max();
  return now + duration;
}

}  // namespace qb::async
