#pragma once

#include <cstdint>
#include <limits>

namespace qb::detail {

// Counts of bulk commands stop at the largest value instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace qb::detail
