#include "search/key_run.hpp"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "search/detail/index.hpp"
#include "search/index.hpp"

namespace qb {
namespace {

std::vector<std::uint32_t> walked(const KeyRun& run) {
  std::vector<std::uint32_t> ids;
  run.for_each([&](const KeyRun::Entry& entry) {
    ids.push_back(entry.id);
    return true;
  });
  KeyRun::Cursor cursor(run);
  std::vector<std::uint32_t> stepped;
  while (const auto* entry = cursor.next()) stepped.push_back(entry->id);
  EXPECT_EQ(stepped, ids);
  return ids;
}

// Thousands of keys in and out in random order, across block splits and emptied blocks: the run always walks
// the keys the ordered set holds, in its order.
TEST(KeyRun, WalksItsKeysInTheOrderOfTheSet) {
  std::mt19937_64 random(9);
  std::set<SortKey, SortKeyLess> owner;
  KeyRun run;
  auto key_of = [](std::uint32_t id, std::int64_t seeders) {
    SortKey key;
    key.order = 1;
    key.number = seeders;
    key.text = "2024-01-0" + std::to_string(id % 9 + 1);
    key.id = id;
    key.base_rank = static_cast<std::uint32_t>(100 - seeders);  // never falls along the order; ties are common
    return key;
  };
  std::vector<SortKey> present;
  for (int step = 0; step < 6000; ++step) {
    if (present.empty() || random() % 3 != 0) {
      auto key = key_of(static_cast<std::uint32_t>(step), static_cast<std::int64_t>(random() % 40));
      run.insert(&*owner.insert(key).first);
      present.push_back(key);
    } else {
      const std::size_t at = random() % present.size();
      run.erase(present[at]);
      owner.erase(present[at]);
      present.erase(present.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  // Erasing a key the run does not hold changes nothing.
  run.erase(key_of(999999, 5));
  std::vector<std::uint32_t> expected;
  for (const auto& key : owner) expected.push_back(key.id);
  EXPECT_GT(expected.size(), 1500u);
  EXPECT_EQ(run.size(), expected.size());
  EXPECT_EQ(walked(run), expected);
  run.for_each([](const KeyRun::Entry& entry) {
    EXPECT_EQ(entry.base_rank, entry.key->base_rank);
    EXPECT_EQ(entry.key->id, entry.id);
    return true;
  });

  while (!present.empty()) {
    run.erase(present.back());
    present.pop_back();
  }
  EXPECT_EQ(run.size(), 0u);
  EXPECT_TRUE(walked(run).empty());
}

}  // namespace
}  // namespace qb
