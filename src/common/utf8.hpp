#pragma once

#include <string>
#include <string_view>

namespace qb {

bool is_valid_utf8(std::string_view bytes);

// Replaces every maximal invalid subsequence with U+FFFD, as Unicode's recommended practice does.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace qb
