#pragma once

// Conditional GET against a fixed entity tag.

#include <optional>
#include <string_view>

namespace qb::api {

// True when the value of a request's first If-None-Match header names `etag` (quotes included) as one of its
// comma-separated parts, each trimmed of white space. A value with a byte outside visible ASCII and tab is treated
// as absent; a weak tag ("W/" in front) and "*" never match.
bool if_none_match_hits(std::optional<std::string_view> if_none_match, std::string_view etag);

}  // namespace qb::api
