/*
 * Converts between category ids and their lower-case names through one table indexed by id, which
 * the error text for an unknown name also walks.
 */
#include "db/category.hpp"

#include <string>

namespace qb {

namespace {

// The order must follow all_categories. A surplus name fails to compile, but a missing one leaves
// an empty name at the end.
constexpr std::array<std::string_view, all_categories.size()> category_names = {
    "video", "xxx", "music", "audiobook", "ebook", "comic", "software", "game", "archive", "other", "unknown",
};

}  // namespace

std::string_view category_name(Category category) noexcept {
  const auto id = static_cast<std::size_t>(category);
  // An id beyond the table, such as 11, gets the last name, "unknown", instead of reading out of
  // bounds.
  return id < category_names.size() ? category_names[id] : category_names.back();
}

std::optional<Category> find_category(std::string_view name) noexcept {
  for (std::size_t id = 0; id < category_names.size(); ++id) {
    if (category_names[id] == name) return all_categories[id];
  }
  return std::nullopt;
}

Category parse_category(std::string_view text) noexcept { return find_category(text).value_or(Category::unknown); }

Error unknown_category_variant(std::string_view text) {
  std::string message = "unknown variant `";
  message += text;
  message += "`, expected one of ";
  for (std::size_t id = 0; id < category_names.size(); ++id) {
    if (id > 0) message += ", ";
    message += '`';
    message += category_names[id];
    message += '`';
  }
  return Error(std::move(message));
}

}  // namespace qb
