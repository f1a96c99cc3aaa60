#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qb {

inline constexpr std::size_t max_name_bytes = 512;
inline constexpr std::size_t max_path_bytes = 1024;

// Cleans a text from outside before it is stored as a name or a path: invalid UTF-8 becomes U+FFFD,
// Unicode white space is trimmed at both ends, the rest is cut to `limit` bytes on a character boundary,
// and NUL, line feed and carriage return become spaces. The result is not trimmed again.
std::string truncate_utf8(std::string_view text, std::size_t limit);

}  // namespace qb
