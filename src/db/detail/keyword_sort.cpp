/*
 * Holds the fixed table of orders a keyword search can sort by and looks one up by its exact name.
 * Each entry spells the same order twice, bare and with the alias t, followed by two index names:
 * one for the whole table, one for a single category.
 */
#include "db/detail/keyword_sort.hpp"

#include <array>

namespace qb::detail {

namespace {

// Each order ends in id DESC, so rows with equal keys keep one fixed order from page to page.
constexpr std::array<KeywordSort, 5> keyword_sorts{{
    {"seeders", "seeders DESC, updated_at DESC, id DESC", "ORDER BY t.seeders DESC, t.updated_at DESC, t.id DESC",
     "torrents_seeders_order_idx", "torrents_category_seeders_order_idx"},
    {"leechers", "leechers DESC, updated_at DESC, id DESC", "ORDER BY t.leechers DESC, t.updated_at DESC, t.id DESC",
     "torrents_leechers_order_idx", "torrents_category_leechers_order_idx"},
    {"time", "updated_at DESC, id DESC", "ORDER BY t.updated_at DESC, t.id DESC", "torrents_updated_idx",
     "torrents_category_updated_order_idx"},
    {"size", "total_size DESC, id DESC", "ORDER BY t.total_size DESC, t.id DESC", "torrents_size_order_idx",
     "torrents_category_size_order_idx"},
    {"name", "name COLLATE NOCASE ASC, id DESC", "ORDER BY t.name COLLATE NOCASE ASC, t.id DESC",
     "torrents_name_order_idx", "torrents_category_name_order_idx"},
}};

}  // namespace

// The pointer leads into the constant table, so it stays valid while the program runs; an unknown
// name gives null.
const KeywordSort* find_keyword_sort(std::string_view name) {
  for (const auto& sort : keyword_sorts) {
    if (sort.name == name) return &sort;
  }
  return nullptr;
}

}  // namespace qb::detail
