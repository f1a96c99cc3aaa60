#include "db/category.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

constexpr std::string_view expected_list =
    "`video`, `xxx`, `music`, `audiobook`, `ebook`, `comic`, `software`, `game`, `archive`, `other`, `unknown`";

TEST(Category, NamesFollowTheFixedIds) {
  const std::string_view names[] = {"video",    "xxx",  "music",   "audiobook", "ebook",  "comic",
                                    "software", "game", "archive", "other",     "unknown"};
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

TEST(Category, ReadsJsonForms) {
  struct Case {
    const char* json;
    std::optional<Category> expected;
    std::string error;
  };
  const std::string unknown_xxx = std::string("unknown variant `XXX`, expected one of ") + std::string(expected_list);
  const Case cases[] = {
      {R"("xxx")", Category::xxx, ""},
      {R"("unknown")", Category::unknown, ""},
      {R"("gam\u0065")", Category::game, ""},  // compared after unescaping
      {R"({"game": null})", Category::game, ""},
      {R"("XXX")", std::nullopt, unknown_xxx},
      {R"({"XXX": null})", std::nullopt, unknown_xxx},
      {R"(" video")", std::nullopt, "unknown variant ` video`, expected one of " + std::string(expected_list)},
      {"3", std::nullopt, "expected value"},
      {"null", std::nullopt, "expected value"},
      {R"(["video"])", std::nullopt, "expected value"},
      {R"({"game": 1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"game": "x"})", std::nullopt, "invalid type: string \"x\", expected unit"},
      {R"({"game": {}})", std::nullopt, "invalid type: map, expected unit"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"game": null, "video": null})", std::nullopt, "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    const auto result = category_from_json(Json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.json << ": " << result.error().message();
      EXPECT_EQ(*result, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(result.has_value()) << c.json;
      EXPECT_EQ(result.error().message(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace qb
