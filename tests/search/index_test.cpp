/*
 * Checks the index's order, rank and lookup tables against plain recomputation. The pairwise
 * document order is pinned first by a table of cases. Sort keys and base ranks are then held to
 * that order on seeded random snapshots, so a failure repeats from run to run. Category groups are
 * checked by filtering the full sort orders. The later tests build small snapshots or postings by
 * hand, to hit the exact sizes where the id table, the inline postings and the memory estimate
 * change form.
 */
#include "search/index.hpp"

#include <random>

#include <gtest/gtest.h>

#include "search/detail/index.hpp"
#include "snapshot_fixtures.hpp"

namespace qb {
namespace {

using testing::complete_snapshot;
using testing::make_document;

TEST(CompareDocuments, OrdersByTheTableOfEachSort) {
  auto doc = [](std::uint32_t id, std::string name, std::string updated, std::int64_t seeders, std::int64_t size) {
    Document d = make_document(id, std::move(name), std::move(updated));
    d.seeders = seeders;
    d.leechers = seeders;
    d.total_size = size;
    return d;
  };
  struct Case {
    Document a, b;
    std::size_t order;
    int expected;  // sign of compare_documents(a, b)
  };
  const Case cases[] = {
      // Order 4: ASCII letters fold, prefixes first, bytes above 0x7F unfolded after z.
      {doc(1, "abc", "", 0, 0), doc(2, "ABD", "", 0, 0), 4, -1},
      {doc(1, "ab", "", 0, 0), doc(2, "abc", "", 0, 0), 4, -1},
      {doc(1, "alpha", "", 0, 0), doc(2, "Zeta", "", 0, 0), 4, -1},
      {doc(1, "\xC3\x89t\xC3\xA9", "", 0, 0), doc(2, "zzz", "", 0, 0), 4, 1},
      {doc(1, "Same", "", 0, 0), doc(2, "same", "", 0, 0), 4, 1},  // equal folded names: higher id first
      {doc(1, "b", "", 0, 0), doc(2, "a", "", 0, 0), 9, 1},        // above 4 behaves as 4
      // Order 3: equal sizes by descending id, whatever the times.
      {doc(1, "x", "2030", 0, 5), doc(2, "x", "2000", 0, 5), 3, 1},
      {doc(1, "x", "", 0, 6), doc(2, "x", "", 0, 5), 3, -1},
      {doc(1, "x", "", 0, -1), doc(2, "x", "", 0, 0), 3, 1},
      // Orders 1 and 2: equal counts fall back to the larger time text, then the higher id.
      {doc(1, "x", "2024-01-02", 3, 0), doc(2, "x", "2024-01-01", 3, 0), 1, -1},
      {doc(1, "x", "2024-01-01", 3, 0), doc(2, "x", "2024-01-01", 3, 0), 2, 1},
      {doc(1, "x", "", -1, 0), doc(2, "x", "", 0, 0), 1, 1},
      {doc(1, "x", "", 9, 0), doc(2, "x", "", 2, 0), 2, -1},
      // Order 0 compares texts: "T" is greater than a blank, so the earlier T time comes first.
      {doc(1, "x", "2024-01-01T09:00:00Z", 0, 0), doc(2, "x", "2024-01-01 10:00:00Z", 0, 0), 0, -1},
      {doc(1, "x", "2024-01-01", 0, 0), doc(2, "x", "2024-01-01Z", 0, 0), 0, 1},
      {doc(7, "x", "t", 0, 0), doc(7, "x", "t", 0, 0), 0, 0},
  };
  for (const auto& c : cases) {
    // Only the sign is fixed, so the comparison may return any magnitude: 5 gives 1 - 0 = 1, and
    // -5 gives 0 - 1 = -1.
    int got = compare_documents(c.a, c.b, c.order);
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a.name << " vs " << c.b.name << " in order " << c.order;
    // Swapping the arguments must flip the sign, or sorting by this comparison would have no
    // defined result. The equal pair gives 0 both ways.
    int back = compare_documents(c.b, c.a, c.order);
    EXPECT_EQ((back > 0) - (back < 0), -c.expected);
  }
}

TEST(SortKeys, RankOverlayDocumentsAsCompareDocumentsDoes) {
  auto s = testing::random_snapshot(11, 300);
  for (std::size_t k = 0; k < sort_order_count; ++k) {
    for (std::size_t i = 0; i + 1 < s.documents.size(); ++i) {
      // Each document meets its neighbour and one further away. For i = 2 these are positions 3
      // and 17; the modulo keeps the second in range, and the outer bound keeps i + 1 in range.
      for (std::size_t j : {i + 1, (i * 7 + 3) % s.documents.size()}) {
        const auto& a = s.documents[i];
        const auto& b = s.documents[j];
        const bool less = SortKeyLess{}(sort_key(a, k), sort_key(b, k));
        EXPECT_EQ(less, compare_documents(a, b, k) < 0) << a.id << " " << b.id << " order " << k;
      }
    }
  }
}

// The rank is the number of base documents that sort strictly before the probe, so a full count
// with the pairwise comparison gives the expected value. A probe need not be in the base itself.
TEST(BaseRank, CountsTheBaseDocumentsBeforeAChangedOrNewDocument) {
  auto index = finish_index(testing::random_snapshot(12, 400));
  const auto& documents = index.base.documents;
  std::mt19937_64 random(3);
  std::vector<Document> probes;
  for (std::size_t i = 0; i < documents.size(); i += 7) {
    probes.push_back(documents[i]);  // unchanged: ranks where its base version does
    Document changed = documents[i];
    // The cast comes before the subtraction so that the step is signed: a draw of 2 gives -2.
    // Steps run from -4 to 4, small enough to move a document past near neighbours or into ties.
    changed.seeders += static_cast<std::int64_t>(random() % 9) - 4;
    changed.leechers = static_cast<std::int64_t>(random() % 10);
    // About one draw in three borrows a size the base already has, which forces the tie-break by
    // id. The other sizes are random and may be negative, as the shift keeps the sign.
    changed.total_size = static_cast<std::int64_t>(random() % 3) == 0
                             ? documents[(i * 13) % documents.size()].total_size
                             : static_cast<std::int64_t>(random()) >> 1;
    // A borrowed time text makes equal times likely to occur, so the fallback to the id is
    // exercised too.
    changed.updated_at_text = documents[(i * 31) % documents.size()].updated_at_text;
    if (i % 3 == 0) changed.name = "Name " + std::to_string(random() % 60);
    probes.push_back(changed);
    Document added = changed;
    // Adding i gives each new document its own id, past that of the last base document.
    added.id = documents.back().id + 1 + static_cast<std::uint32_t>(i);
    probes.push_back(added);
  }
  for (const auto& probe : probes) {
    for (std::size_t k = 0; k < sort_order_count; ++k) {
      const auto before = std::count_if(documents.begin(), documents.end(),
                                        [&](const Document& d) { return compare_documents(d, probe, k) < 0; });
      EXPECT_EQ(base_rank(index, probe, k), static_cast<std::uint32_t>(before)) << probe.id << " order " << k;
    }
  }
}

TEST(FinishIndex, GroupsEachOrderByCategory) {
  auto index = finish_index(testing::random_snapshot(13, 300));
  const auto& documents = index.base.documents;
  for (std::size_t k = 0; k < sort_order_count; ++k) {
    // The bound is inclusive, and reading group c needs the start of c + 1, so category_starts
    // must reach index category_count + 1. One set of starts serves each sort order, since a
    // category's size does not depend on the order.
    for (std::size_t c = 0; c <= category_count; ++c) {
      std::vector<std::uint32_t> expected;
      // Filtering the full order keeps its sequence, so a group must hold the right positions in
      // the same relative order, not just the right set.
      for (auto position : index.base.sort_orders[k]) {
        if (documents[position].category_id == c) expected.push_back(position);
      }
      const std::vector<std::uint32_t> group(index.category_orders[k].begin() + index.category_starts[c],
                                             index.category_orders[k].begin() + index.category_starts[c + 1]);
      EXPECT_EQ(group, expected) << "order " << k << " category " << c;
    }
  }
}

// Ids run 1 to count - 1, then jump to the largest. The largest must be at least count, or ids
// would repeat or fall out of ascending order.
Snapshot documents_with_ids(std::uint32_t count, std::uint32_t largest) {
  Snapshot s;
  for (std::uint32_t i = 0; i + 1 < count; ++i) s.documents.push_back(make_document(i + 1, "d"));
  s.documents.push_back(make_document(largest, "d"));
  complete_snapshot(s);
  return s;
}

// With 1000 documents, a largest id of 3024 still gets the table and 3025 does not. The table is
// indexed by id, so its length follows the largest id and not the number of documents.
TEST(FinishIndex, BuildsTheDenseTableOnlyWithinItsBound) {
  EXPECT_TRUE(finish_index(documents_with_ids(1000, 3024)).dense_ids.has_value());
  EXPECT_FALSE(finish_index(documents_with_ids(1000, 3025)).dense_ids.has_value());

  // Id 5 sits at position 0, so the table has six entries and only the last holds a position.
  // Looking up 4 meets a hole and 6 lies past the end; both must give no position.
  auto one = finish_index(documents_with_ids(1, 5));
  ASSERT_TRUE(one.dense_ids);
  EXPECT_EQ(*one.dense_ids,
            (std::vector<std::uint32_t>{no_position, no_position, no_position, no_position, no_position, 0}));
  EXPECT_EQ(document_position(one, 5), 0u);
  EXPECT_EQ(document_position(one, 4), std::nullopt);
  EXPECT_EQ(document_position(one, 6), std::nullopt);

  // Without the table a lookup must still give the same answers, including none for an id in the
  // gap.
  auto sparse = finish_index(documents_with_ids(3, 4'000'000));
  EXPECT_FALSE(sparse.dense_ids);
  EXPECT_EQ(document_position(sparse, 2), 1u);
  EXPECT_EQ(document_position(sparse, 4'000'000), 2u);
  EXPECT_EQ(document_position(sparse, 3), std::nullopt);

  auto empty = finish_index(Snapshot{});
  EXPECT_FALSE(empty.dense_ids);
  EXPECT_EQ(empty.estimated_memory_bytes, 0u);
  for (const auto& order : empty.base.sort_orders) EXPECT_TRUE(order.empty());
}

// These snapshots hold one term and no documents, so nothing else enters the sum. Four ids stay
// inline and the estimate is 68; the fifth moves them to a bitmap, and it becomes 68 + 52 + 64 =
// 184.
TEST(MemoryEstimate, CountsInlineAndBitmapPostingsAsDescribed) {
  Snapshot inline_term;
  inline_term.terms.push_back({"term", {}});
  for (std::uint32_t id = 1; id <= 4; ++id) inline_term.terms.back().postings.add(id);
  EXPECT_TRUE(inline_term.terms.back().postings.is_inline());
  EXPECT_EQ(estimate_memory(finish_index(std::move(inline_term))), 64u + 4);

  Snapshot bitmap_term;
  bitmap_term.terms.push_back({"term", {}});
  for (std::uint32_t id = 1; id <= 5; ++id) bitmap_term.terms.back().postings.add(id);
  EXPECT_FALSE(bitmap_term.terms.back().postings.is_inline());
  EXPECT_EQ(estimate_memory(finish_index(std::move(bitmap_term))), 64u + 4 + 2 * (16 + 10) + 64);
}

TEST(Postings, StayInlineUpToFourDistinctIds) {
  Postings p;
  // Five additions but four distinct ids: the second 9 must be dropped, and the ids are kept
  // ascending whatever the order they arrive in.
  for (std::uint32_t id : {9u, 3u, 9u, 7u, 1u}) p.add(id);
  ASSERT_TRUE(p.is_inline());
  EXPECT_EQ(std::vector<std::uint32_t>(p.inline_ids().begin(), p.inline_ids().end()),
            (std::vector<std::uint32_t>{1, 3, 7, 9}));
  // The inline list is full here, so a repeated id must be recognised before the switch to a
  // bitmap is considered.
  p.add(3);
  EXPECT_TRUE(p.is_inline());
  // The fifth distinct id forces the switch, and the bitmap must take over the four inline ids as
  // well.
  p.add(5);
  ASSERT_FALSE(p.is_inline());
  EXPECT_EQ(p.bitmap().to_vector(), (std::vector<std::uint32_t>{1, 3, 5, 7, 9}));
}

// Lengths count UTF-8 characters and not bytes, so a cut never splits a sequence of two or four
// bytes. Asking for more characters than there are returns the whole text.
TEST(Characters, PrefixesEndOnCharacterBoundaries) {
  EXPECT_EQ(first_chars("a", 2), "a");
  EXPECT_EQ(first_chars("abc", 1), "a");
  EXPECT_EQ(first_chars("\xC3\xA9t\xC3\xA9", 1), "\xC3\xA9");
  EXPECT_EQ(first_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(first_chars("\xF0\x9F\x98\x80x", 2), "\xF0\x9F\x98\x80x");
  EXPECT_EQ(char_count("x\xC2\xB2"), 2u);
}

}  // namespace
}  // namespace qb
