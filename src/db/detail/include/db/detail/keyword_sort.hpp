#pragma once

#include <string_view>

namespace qb::detail {

// One sort order of the keyword search: the browse and page ORDER BY texts and the two indexes that hold
// the rows in that order. Every order ends with the row id descending, so pages are stable.
struct KeywordSort {
  std::string_view name;
  std::string_view browse_order;  // over `torrents`, without "ORDER BY"
  std::string_view page_order;    // over `torrents t`, with "ORDER BY"
  std::string_view index;
  std::string_view category_index;

  std::string_view order_index(bool with_category) const { return with_category ? category_index : index; }
};

// The sort of that exact name (lower case, whole text), or null.
const KeywordSort* find_keyword_sort(std::string_view name);

}  // namespace qb::detail
