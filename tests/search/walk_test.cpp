// The walk over the precomputed orders, for candidate sets above the collect threshold and for browses, merged
// with the overlay's own ordered sets.

#include <random>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "search/detail/index.hpp"
#include "search/detail/query.hpp"
#include "search/detail/sync.hpp"
#include "search/query.hpp"
#include "search/sync.hpp"
#include "snapshot_fixtures.hpp"

namespace qb {
namespace {

// The expected page comes from running select_top over a plain list of ids, so the query is
// checked against a separate selection for each sort order, with and without a category.
TEST(Walk, LargeCategoryPagesEqualTheFirstDocumentsInOrder) {
  std::mt19937_64 random(5);
  Snapshot s;
  s.sources = {"dht"};
  // Values come from small ranges (50 seeder counts, 5,000 names, 20 dates) over 72,000 documents,
  // so the orders are full of ties and the rows match only if the query breaks them as select_top
  // does.
  for (std::uint32_t id = 1; id <= 72000; ++id) {
    auto d = testing::make_document(id, "n" + std::to_string(random() % 5000),
                                    "2024-01-" + std::to_string(10 + random() % 20) + "T00:00:00Z");
    // The id fills the first four hash bytes, lowest first, so no two base documents share a hash:
    // id 258 gives 2, 1, 0, 0.
    for (int b = 0; b < 4; ++b) d.info_hash[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(id >> (8 * b));
    d.category_id = id % 37 == 0 ? 2 : 0;  // about 70,000 in video
    d.seeders = static_cast<std::int64_t>(random() % 50);
    d.leechers = static_cast<std::int64_t>(random() % 50);
    d.total_size = static_cast<std::int64_t>(random() % 1000);
    s.documents.push_back(std::move(d));
  }
  testing::complete_snapshot(s);
  auto index = finish_index(std::move(s));
  // Guards the premise: with a smaller category the test could pass without reaching the walk.
  ASSERT_GT(index.base.categories[0].cardinality(), collect_threshold);
  // Overlay: one base document changed, one deleted, one added.
  auto changed = index.base.documents[100];
  changed.seeders = 1000;
  changed.updated_at_text = "2030-01-01T00:00:00Z";
  auto added = testing::make_document(90000, "AAA first by name", "2031-01-01T00:00:00Z");
  added.total_size = 5000;
  for (const auto* d : {&changed, &added}) set_overlay_document(index, d->id, *d);
  const std::uint32_t deleted = index.base.documents[200].id;
  set_overlay_document(index, deleted, std::nullopt);

  auto connection = Connection::open(":memory:", OpenMode::read_write_create);
  ASSERT_TRUE(connection);
  for (std::size_t k = 0; k < sort_order_count; ++k) {
    for (const std::optional<std::string_view> category :
         {std::optional<std::string_view>(), std::optional<std::string_view>("video")}) {
      std::vector<std::uint32_t> expected;
      for (const auto& d : index.base.documents) {
        // The changed document's id is pushed once below; keeping its base entry too would list it
        // twice.
        if (d.id == deleted || d.id == changed.id) continue;
        if (!category || d.category_id == 0) expected.push_back(d.id);
      }
      // Pushed without a category check, so both documents must be in video for the second pass to
      // hold.
      expected.push_back(changed.id);
      expected.push_back(added.id);
      // 130 is the 100 skipped rows plus the page of 30, so the highest index read below is 129.
      select_top(index, expected, 130, k);
      auto page =
          query_search_index(index, **connection, "", category,
                             std::array{"time", "seeders", "leechers", "size", "name"}[k], 30, 100, std::nullopt);
      ASSERT_TRUE(page && *page);
      ASSERT_EQ((*page)->size(), 30u);
      auto first = query_search_index(index, **connection, "", category,
                                      std::array{"time", "seeders", "leechers", "size", "name"}[k], 1, 0, std::nullopt);
      EXPECT_EQ((*first)->front(), hit_from_document(index, expected[0])) << k;
      for (std::size_t i = 0; i < 30; ++i) {
        EXPECT_EQ((**page)[i], hit_from_document(index, expected[100 + i])) << "order " << k << " row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qb
