/*
 * Exposes the detail form parsers to other route groups, so that all of them decode queries alike.
 */
#include "api/form.hpp"

#include "api/detail/form.hpp"

namespace qb::api {

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  return detail::parse_form(query);
}

Result<std::uint64_t> parse_u64_field(std::string_view text) { return detail::parse_u64_field(text); }

}  // namespace qb::api
