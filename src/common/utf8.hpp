#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb {

bool is_valid_utf8(std::string_view bytes);

// Where the first bad sequence starts and how many bytes it spans; a length of 0 means the input ends
// inside the sequence.
struct Utf8Fault {
  std::size_t index;
  std::size_t length;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

// Replaces every maximal invalid subsequence with U+FFFD, as Unicode's recommended practice does.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace qb
