#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace qb::api::detail {

// Percent-decodes `text`; a "%" not followed by two hexadecimal digits stays as it is. With `plus_as_space`
// a "+" reads as a space (form encoding). Invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text, bool plus_as_space);

// URL-encoded form pairs: split at "&", empty pieces skipped, each split at its first "=" (none: empty value),
// both sides decoded as form text.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// An unsigned decimal as the query reader takes it: an optional "+", then digits only. Errors:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<std::uint64_t> parse_u64_field(std::string_view text);

}  // namespace qb::api::detail
