#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qb {

// Spaces outgoing queries one period apart, in the order they ask. A slot taken late moves the next one a full
// period after it, so an idle spell never turns into a burst. Not locked: its owner serialises the calls.
class Pacer {
 public:
  using clock = std::chrono::steady_clock;

  Pacer(clock::duration period, clock::time_point first_due) : period_(period), next_(first_due) {}

  // The instant at which this caller may send.
  clock::time_point reserve(clock::time_point now) {
    clock::time_point at = std::max(now, next_);
    next_ = at + period_;
    return at;
  }

  clock::duration period() const { return period_; }

  // 1 / rate seconds, rounded to the nearest nanosecond and at least one nanosecond.
  static clock::duration period_for_rate(double per_second) {
    double ns = std::round(1e9 / per_second);
    if (!(ns >= 1.0)) ns = 1.0;
    if (ns > 1e18) ns = 1e18;
    return std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(static_cast<long long>(ns)));
  }

 private:
  clock::duration period_;
  clock::time_point next_;
};

}  // namespace qb
