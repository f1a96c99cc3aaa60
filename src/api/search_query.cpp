/*
 * Turns a raw query string into a SearchQuery, stopping at the first repeated field or bad number.
 * Unknown keys are skipped and a missing query is read as an empty one, so both leave the defaults
 * in place.
 */
#include "api/detail/form.hpp"
#include "api/handlers.hpp"

namespace qb::api {

Result<SearchQuery> read_search_query(const std::optional<std::string>& query) {
  SearchQuery out;
  // These three fields cannot show by themselves whether they were given, so flags do; category
  // and sort are optionals and need none. Even "limit=5&limit=5" is refused.
  bool seen_q = false, seen_limit = false, seen_offset = false;
  auto fail = [](std::string reason) { return Error("Failed to deserialize query string: " + reason); };
  auto duplicate = [&](std::string_view key) { return fail("duplicate field `" + std::string(key) + "`"); };
  for (auto& [key, value] : detail::parse_form(query.value_or(""))) {
    if (key == "q") {
      if (seen_q) return duplicate(key);
      seen_q = true;
      out.q = std::move(value);
    } else if (key == "category") {
      if (out.category) return duplicate(key);
      out.category = std::move(value);
    } else if (key == "sort") {
      if (out.sort) return duplicate(key);
      out.sort = std::move(value);
    } else if (key == "limit" || key == "offset") {
      bool& seen = key == "limit" ? seen_limit : seen_offset;
      if (seen) return duplicate(key);
      seen = true;
      auto number = detail::parse_u64_field(value);
      if (!number) return fail(number.error().message());
      (key == "limit" ? out.limit : out.offset) = *number;
    }
  }
  return out;
}

}  // namespace qb::api
