/*
 * Looks for one entity tag in an If-None-Match value, comparing part by part and byte for byte.
 */
#include "api/web/etag_match.hpp"

#include "common/ascii.hpp"

namespace qb::api {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

bool if_none_match_hits(std::optional<std::string_view> if_none_match, std::string_view etag) {
  if (!if_none_match || !is_field_value_text(*if_none_match)) return false;
  std::string_view rest = *if_none_match;
  while (true) {
    std::size_t comma = rest.find(',');
    // Without a comma, substr takes all that is left, so the last part is compared before the loop
    // ends. Each comma separates, so `etag` must not contain one.
    if (trim(rest.substr(0, comma)) == etag) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace qb::api
