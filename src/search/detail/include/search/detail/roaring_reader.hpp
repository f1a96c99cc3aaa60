#pragma once

#include <optional>
#include <string_view>

namespace qb::detail {

// Checks that `bytes` are exactly one bitmap in the published Roaring portable serialization: a known
// cookie, at most 65536 containers, keys strictly ascending, offsets where the containers start, array
// values strictly ascending, bitset popcounts equal to the header, at least one run per run container, runs
// ordered, non-overlapping and within 16 bits with lengths summing to the header, and no byte left over.
// Answers the first fault found, or none when the bytes are well formed.
std::optional<std::string_view> portable_bitmap_fault(std::string_view bytes);

}  // namespace qb::detail
