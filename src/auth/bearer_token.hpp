#pragma once

#include <span>
#include <string_view>

namespace qb::auth {

// Compares two secrets in time that depends on their lengths only, never on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// True when `authorization_values` holds exactly one value "Bearer <token>" (scheme in any letter case, one
// space) whose token equals `configured` byte for byte. Nothing after the space is trimmed.
bool bearer_token_matches(std::span<const std::string_view> authorization_values, std::string_view configured);

}  // namespace qb::auth
