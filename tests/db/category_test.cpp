/*
 * Pins the category names, their numeric ids and the parsing of names. The two lookups differ on
 * text that matches nothing: parse_category falls back to unknown, while find_category returns an
 * empty optional. The error message for a bad name must list the names in id order.
 */
#include "db/category.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

constexpr std::string_view expected_list =
    "`video`, `xxx`, `music`, `audiobook`, `ebook`, `comic`, `software`, `game`, `archive`, `other`, `unknown`";

TEST(Category, NamesFollowTheFixedIds) {
  const std::string_view names[] = {"video",    "xxx",  "music",   "audiobook", "ebook",  "comic",
                                    "software", "game", "archive", "other",     "unknown"};
  // Stops the test on a size mismatch, since the loop indexes `names` by positions in
  // all_categories.
  ASSERT_EQ(all_categories.size(), std::size(names));
  for (std::size_t id = 0; id < all_categories.size(); ++id) {
    EXPECT_EQ(static_cast<std::size_t>(all_categories[id]), id);
    EXPECT_EQ(category_name(all_categories[id]), names[id]);
    EXPECT_EQ(parse_category(names[id]), all_categories[id]);
  }
}

TEST(Category, ParseIsExactAndFallsBackToUnknown) {
  struct Case {
    std::string_view text;
    Category expected;
  };
  // Matching covers case, spaces and prefixes. The last entry gives its length explicitly so that
  // the view keeps the NUL as a fifth byte; built from the literal alone it would be plain "game"
  // and match.
  const Case cases[] = {
      {"video", Category::video},   {"xxx", Category::xxx},        {"unknown", Category::unknown},
      {"Video", Category::unknown}, {" video", Category::unknown}, {"video ", Category::unknown},
      {"", Category::unknown},      {"films", Category::unknown},  {"XXX", Category::unknown},
      {"gam", Category::unknown},   {"games", Category::unknown},  {std::string_view("game\0", 5), Category::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_category(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
  EXPECT_FALSE(find_category("unknown ").has_value());
  EXPECT_EQ(find_category("unknown"), Category::unknown);
}

TEST(Category, UnknownVariantMessageListsEveryName) {
  EXPECT_EQ(unknown_category_variant("XXX").message(),
            std::string("unknown variant `XXX`, expected one of ") + std::string(expected_list));
  EXPECT_EQ(unknown_category_variant("").message(),
            std::string("unknown variant ``, expected one of ") + std::string(expected_list));
}

}  // namespace
}  // namespace qb
