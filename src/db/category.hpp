#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/result.hpp"

namespace qb {

// The category of a stored torrent. The ids are fixed and order the values; outside the program a category is
// always written as its lower-case name.
enum class Category : std::uint8_t {
  video = 0,
  xxx = 1,
  music = 2,
  audiobook = 3,
  ebook = 4,
  comic = 5,
  software = 6,
  game = 7,
  archive = 8,
  other = 9,
  unknown = 10,
};

// Every category in id order.
inline constexpr std::array<Category, 11> all_categories = {
    Category::video,    Category::xxx,  Category::music,   Category::audiobook, Category::ebook,   Category::comic,
    Category::software, Category::game, Category::archive, Category::other,     Category::unknown,
};

// The lower-case name, as stored in SQL and written in JSON.
std::string_view category_name(Category category) noexcept;

// The category whose name equals `name` byte for byte, or none.
std::optional<Category> find_category(std::string_view name) noexcept;

// Lenient reading (database rows, search filters): any text that is not exactly one of the names is `unknown`.
Category parse_category(std::string_view text) noexcept;

// The JSON reader's error for a name that is none of the categories:
// "unknown variant `<text>`, expected one of `video`, `xxx`, ..., `unknown`".
Error unknown_category_variant(std::string_view text);

}  // namespace qb
