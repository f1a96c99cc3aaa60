/*
 * Checks a bearer token against the configured one without the time taken showing where they
 * differ.
 */
#include "auth/bearer_token.hpp"

#include <algorithm>
#include <cstdint>

#include "common/ascii.hpp"

namespace qb::auth {

bool constant_time_equal(std::string_view a, std::string_view b) {
  std::size_t n = std::max(a.size(), b.size());
  // Starts non-zero when the lengths differ (3 ^ 5 is 6), and OR never clears a bit. Without this,
  // "a" and "a" plus a zero byte would compare equal, since missing bytes count as 0 below.
  volatile std::uint64_t diff = static_cast<std::uint64_t>(a.size() ^ b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    diff = diff | (x ^ y);
  }
  return diff == 0;
}

bool bearer_token_matches(std::span<const std::string_view> authorization_values, std::string_view configured) {
  if (authorization_values.size() != 1) return false;
  std::string_view value = authorization_values.front();
  if (!is_field_value_text(value)) return false;
  auto space = value.find(' ');
  if (space == std::string_view::npos || !equals_ignoring_ascii_case(value.substr(0, space), "bearer")) return false;
  return constant_time_equal(value.substr(space + 1), configured);
}

}  // namespace qb::auth
