/*
 * Fills an SQLite store with a few torrents and checks the search index that is built from it in
 * memory, or the error when a row cannot be stored. Postings, prefixes and category sets hold
 * torrent ids, while sort orders hold positions in the document list. Tests that expect an error
 * use try_build, which hands back the result instead of a finished index.
 */
#include "search/build.hpp"

#include "search/status.hpp"
#include "store_fixture.hpp"

namespace qb {
namespace {

using testing::Row;

class Build : public testing::StoreTest {
 protected:
  // The pointer leads into the index passed in, so that index must outlive it.
  const TermPostings* term(const SearchIndex& index, std::string_view t) {
    for (const auto& entry : index.base.terms) {
      if (entry.term == t) return &entry;
    }
    return nullptr;
  }
  Result<SearchIndex> try_build() {
    auto lease = QB_TRY(db_->lease());
    // Not used by name, but it must live until the build returns, so that its reads run within one
    // transaction. Declared after the lease, it ends before the connection is given back.
    auto transaction = QB_TRY(Transaction::begin(*lease));
    return build_snapshot(*lease);
  }
};

TEST_F(Build, EmptyDatabaseGivesAnEmptyUntrackedSnapshot) {
  auto index = build();
  EXPECT_TRUE(index.base.documents.empty());
  EXPECT_TRUE(index.base.terms.empty());
  // Without track() there is no identity, and the revision stays at 0.
  EXPECT_FALSE(index.base.identity);
  EXPECT_EQ(index.base.revision, 0);
  EXPECT_FALSE(index.dense_ids);
}

TEST_F(Build, OneVideoTorrentEstimates673Bytes) {
  insert({1, "abc", "video", ""});
  auto index = build();
  EXPECT_EQ(index.estimated_memory_bytes, 673u);
  EXPECT_EQ(index_report(index, 0, 0).estimated_memory_bytes, 673u);
}

TEST_F(Build, DocumentsCategoriesTermsAndPrefixes) {
  track();
  insert({1, "Alpha alpha", "video", "alpha/one.mkv"});
  insert({2, "Beta", "Video", ""});
  insert({3, "\xC3\x89t\xC3\xA9 x", "nonsense", ""});
  for (std::int64_t id = 10; id <= 14; ++id) insert({id, "five", "music"});
  auto index = build();
  ASSERT_EQ(index.base.documents.size(), 8u);
  EXPECT_EQ(index.base.identity->size(), 32u);
  // The 3 + 5 inserts after track() leave the revision at 8.
  EXPECT_EQ(index.base.revision, 8);
  EXPECT_EQ(index.base.documents[0].category_id, 0);
  // Category names match by exact case: "Video" gets 11 just like the unknown "nonsense", although
  // as a search term it folds to "video".
  EXPECT_EQ(index.base.documents[1].category_id, 11);
  EXPECT_EQ(index.base.documents[2].category_id, 11);
  EXPECT_EQ(index.base.categories[0].to_vector(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(index.base.categories[2].cardinality(), 5u);
  EXPECT_EQ(index.base.live.cardinality(), 8u);
  EXPECT_EQ(index.base.sources, (std::vector<std::string>{"dht"}));

  // A term in the name twice, the paths and the category column holds the id once.
  const auto* alpha = term(index, "alpha");
  ASSERT_NE(alpha, nullptr);
  ASSERT_TRUE(alpha->postings.is_inline());
  EXPECT_EQ(alpha->postings.count(), 1u);
  const auto* video = term(index, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->postings.count(), 2u);  // "Video" folds to the same term
  const auto* five = term(index, "five");
  ASSERT_NE(five, nullptr);
  // Five ids no longer fit the inline form that the single id of "alpha" uses.
  EXPECT_FALSE(five->postings.is_inline());
  EXPECT_TRUE(term(index, "music")->postings.count() == 5);
  EXPECT_NE(term(index, "ete"), nullptr);  // diacritics removed
  // One-character terms give one prefix, longer ones two; a two-byte first character is one character.
  EXPECT_EQ(index.base.prefixes.count("x"), 1u);
  EXPECT_EQ(index.base.prefixes.at("x").to_vector(), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(index.base.prefixes.at("al").to_vector(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(index.base.prefixes.at("e").cardinality(), 1u);
  EXPECT_EQ(index.base.prefixes.count("et"), 1u);
  // Prefixes end at two characters, so a whole three-letter term is not among them.
  EXPECT_EQ(index.base.prefixes.count("mkv"), 0u);
}

TEST_F(Build, SortOrdersFollowCompareDocuments) {
  insert({1, "b", "video", "", 5, "2024-01-02T00:00:00Z", "dht", 50});
  insert({2, "A", "video", "", 5, "2024-01-03T00:00:00Z", "manual", 50});
  insert({3, "c", "video", "", 9, "2024-01-01T00:00:00Z", "dht", 10});
  auto index = build();
  // Turns positions into ids, so the expected lists can be read against the rows above.
  auto ids = [&](std::size_t k) {
    std::vector<std::uint32_t> out;
    for (auto p : index.base.sort_orders[k]) out.push_back(index.base.documents[p].id);
    return out;
  };
  EXPECT_EQ(ids(0), (std::vector<std::uint32_t>{2, 1, 3}));
  // Row 3 leads with 9 against 5; rows 1 and 2 tie, and the higher id goes first.
  EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{3, 2, 1}));
  EXPECT_EQ(ids(3), (std::vector<std::uint32_t>{2, 1, 3}));  // equal sizes: higher id first
  EXPECT_EQ(ids(4), (std::vector<std::uint32_t>{2, 1, 3}));
  EXPECT_EQ(index.base.sources, (std::vector<std::string>{"dht", "manual"}));
}

TEST_F(Build, TimestampsAndFailures) {
  insert({1, "ok", "video", "", 0, "2024-01-01 10:00:00+00:00"});
  // The offset uses the Unicode minus sign, three bytes in UTF-8. The literal is split because the
  // digits of "02" would otherwise be read as part of the last hex escape.
  insert({2, "minus", "video", "", 0,
          "2024-01-01T10:00:00.5\xE2\x88\x92"
          "02:00"});
  auto index = build();
  ASSERT_EQ(index.base.documents.size(), 2u);
  // 10:00 at two hours behind UTC is 12:00 UTC.
  EXPECT_EQ(format_timestamp(index.base.documents[1].updated_at, UtcSuffix::z), "2024-01-01T12:00:00.500Z");
  EXPECT_EQ(index.base.documents[0].updated_at_text, "2024-01-01 10:00:00+00:00");

  exec("UPDATE torrents SET first_seen_at = '2024-01-01T10:00Z' WHERE id = 2");
  auto no_seconds = try_build();
  ASSERT_FALSE(no_seconds);
  EXPECT_EQ(no_seconds.error().message(), "conversion error at index 7 (first_seen_at)");
  // Each fault is undone before the next one is made, so that the next build fails for the new
  // reason alone.
  exec("UPDATE torrents SET first_seen_at = updated_at WHERE id = 2");

  // The cast stores the raw bytes as text; ff cannot occur in valid UTF-8.
  exec("UPDATE torrents SET name = CAST(x'41ff' AS TEXT) WHERE id = 2");
  auto not_utf8 = try_build();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(),
            "torrent 2 has text that is not valid UTF-8, which the Native search index cannot store");
  exec("UPDATE torrents SET name = 'fine' WHERE id = 2");

  // Row 99 exists in the full-text table only, with no torrent behind it.
  exec("INSERT INTO torrent_fts(rowid, name, paths, category) VALUES(99, 'ghost', '', '')");
  auto orphan = try_build();
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FTS contains an orphaned document; rebuild SQLite FTS first");
}

TEST_F(Build, IdsBeyond32BitsCannotBeStored) {
  // This is 2^32, one more than 32 bits can hold; cut down it would become id 0, so the build must
  // refuse it.
  insert({4294967296LL, "big"});
  auto built = try_build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "integer 4294967296 out of range at index 0 (id)");
}

}  // namespace
}  // namespace qb
