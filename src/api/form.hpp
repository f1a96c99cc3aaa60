#pragma once

// The query-string reader of the API, for the other route groups (the media preview) that decode queries
// the same way.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace qb::api {

// URL-encoded form pairs: split at "&", empty pieces skipped, each split at its first "=", both sides
// percent-decoded with "+" as a space and invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// An unsigned decimal as the query reader takes it: an optional "+", then digits only.
Result<std::uint64_t> parse_u64_field(std::string_view text);

}  // namespace qb::api
