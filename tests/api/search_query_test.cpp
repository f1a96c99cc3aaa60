/*
 * Checks how read_search_query turns a raw query string into typed search fields, and the message
 * it gives when it refuses one. Range limits are not applied at this stage: a limit of 0 is read
 * as it stands.
 */
#include <gtest/gtest.h>

#include "api/handlers.hpp"

namespace qb::api {
namespace {

TEST(SearchQuery, ReadsKeysWithDefaults) {
  auto empty = read_search_query(std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->q, "");
  EXPECT_EQ(empty->category, std::nullopt);
  EXPECT_EQ(empty->limit, 20u);
  EXPECT_EQ(empty->offset, 0u);
  EXPECT_EQ(empty->sort, std::nullopt);

  // The plus in q becomes a space, while %2B decodes to a literal plus that the number reader
  // accepts as a sign. Unknown keys are ignored, even when repeated.
  auto full = read_search_query("q=ubuntu+22.04&category=software&limit=0&offset=%2B10000&sort=size&other=1&other=2");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->q, "ubuntu 22.04");
  EXPECT_EQ(full->category, "software");
  EXPECT_EQ(full->limit, 0u);
  EXPECT_EQ(full->offset, 10000u);
  EXPECT_EQ(full->sort, "size");

  // A key present without a value gives an empty string, distinct from the nullopt of an absent
  // key.
  auto blank = read_search_query("category=&sort=");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->category, "");
  EXPECT_EQ(blank->sort, "");
}

TEST(SearchQuery, RefusalsOfTheReader) {
  struct Case {
    const char* query;
    // Compared after the fixed prefix that the loop adds.
    const char* reason;
  } cases[] = {
      {"q=a&q=b", "duplicate field `q`"},
      {"limit=1&limit=1", "duplicate field `limit`"},
      {"sort=x&category=video&sort=y", "duplicate field `sort`"},
      {"category=a&category=a", "duplicate field `category`"},
      {"limit=-1", "invalid digit found in string"},
      {"limit=", "cannot parse integer from empty string"},
      {"limit", "cannot parse integer from empty string"},
      {"offset=ten", "invalid digit found in string"},
      {"offset=18446744073709551616", "number too large to fit in target type"},
      {"limit=x&q=a&q=b", "invalid digit found in string"},  // the first fault in order
  };
  for (const auto& c : cases) {
    auto r = read_search_query(std::string(c.query));
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().message(), std::string("Failed to deserialize query string: ") + c.reason) << c.query;
  }
}

}  // namespace
}  // namespace qb::api
