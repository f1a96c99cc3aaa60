/*
 * Runs text queries, category filters, sorting and paging against a small search index and
 * compares the names that come back. Each fixture test builds a fresh index from the same five
 * torrents, so a change made by one test is invisible to the others. Rows written after the build
 * reach the index through a sync, which has to come before the queries that expect them. One test
 * compares the word tokenizer with a real tokenizer table, and the last tests cover top-k
 * selection and word splitting on their own.
 */
#include "search/query.hpp"

#include "db/split_words.hpp"
#include "search/detail/query.hpp"
#include "search/detail/sync.hpp"
#include "store_fixture.hpp"

namespace qb {
namespace {

using testing::Row;
using Names = std::vector<std::string>;

// The rows are chosen so that the sorts disagree: by id, newest first gives 5, 4, 2, 3, 1, seeders
// give 2, 3, 1, 5, 4 and size gives 1, 3, 2, 4, 5. A query that uses the wrong sort therefore
// cannot pass by luck.
class Query : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    track();
    insert({1, "Ubuntu Desktop", "software", "ubuntu/desktop.iso", 10, "2024-01-01T00:00:00Z", "dht", 300});
    insert({2, "ubuntu server", "software", "", 30, "2024-01-03T00:00:00Z", "dht", 100});
    insert({3, "Debian netinst", "software", "", 20, "2024-01-02T00:00:00Z", "dht", 200});
    insert({4, "Caf\xC3\xA9 Music", "music", "", -5, "2024-01-04T00:00:00Z", "manual", 50});
    insert({5, "odd one", "Weird", "", 1, "2024-01-05T00:00:00Z", "dht", 10});
    // Built after the inserts, so all five rows are in the snapshot itself and none depends on a
    // later sync.
    index_ = build();
  }
  SearchIndex index_;
};

TEST_F(Query, BrowsesInTheRequestedOrder) {
  EXPECT_EQ(query(index_, ""),
            (Names{"odd one", "Caf\xC3\xA9 Music", "ubuntu server", "Debian netinst", "Ubuntu Desktop"}));
  // Text made only of separators holds no word, so it browses like empty text.
  EXPECT_EQ(query(index_, "  -- ", std::nullopt, "TIME"), query(index_, ""));
  EXPECT_EQ(query(index_, "", std::nullopt, "seeders"),
            (Names{"ubuntu server", "Debian netinst", "Ubuntu Desktop", "odd one", "Caf\xC3\xA9 Music"}));
  // Sizes descend 300, 200, 100, 50, 10; skipping one and taking two leaves 200 and 100.
  EXPECT_EQ(query(index_, "", std::nullopt, "size", 2, 1), (Names{"Debian netinst", "ubuntu server"}));
  // A limit of 0 still returns one hit, the first by name.
  EXPECT_EQ(query(index_, "", std::nullopt, "name", 0), (Names{"Caf\xC3\xA9 Music"}));
  EXPECT_EQ(query(index_, "", std::nullopt, "name", 500, 20000), (Names{}));
}

TEST_F(Query, WordsArePrefixesJoinedByAnd) {
  // Both hits match equally, so the default order decides: the server row is two days newer than
  // the desktop row.
  EXPECT_EQ(query(index_, "ubu"), (Names{"ubuntu server", "Ubuntu Desktop"}));
  EXPECT_EQ(query(index_, "UBUNTU des"), (Names{"Ubuntu Desktop"}));
  EXPECT_EQ(query(index_, "u"), (Names{"ubuntu server", "Ubuntu Desktop"}));
  EXPECT_EQ(query(index_, "iso"), (Names{"Ubuntu Desktop"}));  // a word only in the paths
  EXPECT_EQ(query(index_, "cafe"), (Names{"Caf\xC3\xA9 Music"}));
  EXPECT_EQ(query(index_, "CAF\xC3\x89"), (Names{"Caf\xC3\xA9 Music"}));
  EXPECT_EQ(query(index_, "ubuntu ubuntu"), query(index_, "ubuntu"));
  EXPECT_EQ(query(index_, "missing"), (Names{}));
  EXPECT_EQ(query(index_, "weird"), (Names{"odd one"}));  // the category column is searched too
}

TEST_F(Query, CategoriesFilterExactly) {
  EXPECT_EQ(query(index_, "", "software", "size"), (Names{"Ubuntu Desktop", "Debian netinst", "ubuntu server"}));
  EXPECT_EQ(query(index_, "ubuntu", "software"), (Names{"ubuntu server", "Ubuntu Desktop"}));
  // The filter compares case too, unlike the words of the text: "weird" finds the odd row as a
  // word but not as a category.
  EXPECT_EQ(query(index_, "", "Software"), (Names{}));
  EXPECT_EQ(query(index_, "", "weird"), (Names{}));
  EXPECT_EQ(query(index_, "odd", "unknown"), (Names{}));  // a foreign category is in no category
}

TEST_F(Query, DeclinesWordsTheTokenizerDoesNotTurnIntoOneTerm) {
  EXPECT_EQ(query(index_, "x\xE2\x92\xB6y"), (Names{"declined"}));
  // One such word declines the whole query, even beside a word that matches; the answer is not
  // narrowed to the good word.
  EXPECT_EQ(query(index_, "ubuntu x\xE2\x92\xB6y"), (Names{"declined"}));
  // Thirteen words: the thirteenth would decline, but only twelve count.
  EXPECT_EQ(query(index_, "u u u u u u u u u u u u x\xE2\x92\xB6y"), query(index_, "u"));
}

// The words' terms come from the tokenizer itself; they must be the terms an insert into a table with that
// tokenizer records, which is how the store's own terms were made.
TEST_F(Query, WordsGetTheTermsATokenizerTableRecords) {
  auto lease = db_->lease();
  ASSERT_TRUE(lease);
  Connection& connection = **lease;
  auto table_terms = [&](std::string_view word) {
    std::vector<std::string> terms;
    // Each word needs an empty table: the insert reuses rowid 1, and the vocabulary lists the
    // terms of every row present.
    EXPECT_TRUE(reset_tokenizer(connection));
    auto insert = connection.prepare("INSERT INTO temp.native_tokenizer(rowid,name) VALUES(1,?1)");
    EXPECT_TRUE(insert);
    insert->bind_text(1, word);
    EXPECT_TRUE(insert->run());
    auto vocab = connection.prepare("SELECT term FROM temp.native_token_vocab");
    EXPECT_TRUE(vocab);
    while (*vocab->step()) terms.emplace_back(vocab->column_text(0));
    return terms;
  };
  const std::string words[] = {"Ubuntu",
                               "CAF\xC3\x89",
                               "\xC3\x89l\xC3\xA8ve",
                               "Stra\xC3\x9F"
                               "e",
                               "\xE6\x9D\xB1\xE4\xBA\xAC",
                               "x\xC2\xB2",
                               "x\xE2\x92\xB6y",  // split in two
                               "\xE2\x92\xB6",    // no term at all
                               "ABC123def",
                               std::string(40000, 'q')};  // an insert keeps 32768 bytes of it
  for (const auto& word : words) {
    const auto expected = table_terms(word);
    // The result has two layers: an error means the tokenizer failed, while an empty optional
    // means some word did not give exactly one term.
    auto got = tokenize_words(connection, {word});
    ASSERT_TRUE(got) << got.error().report();
    if (expected.size() == 1) {
      ASSERT_TRUE(*got) << word;
      EXPECT_EQ(**got, expected) << word;
    } else {
      EXPECT_FALSE(*got) << word << " has " << expected.size() << " terms";
    }
  }
  // The loop only shows that both sides agree; this pins the length at which the long word is cut.
  EXPECT_EQ(table_terms(std::string(40000, 'q')), std::vector<std::string>{std::string(32768, 'q')});
  auto several = tokenize_words(connection, {"Ubuntu", "Caf\xC3\xA9"});
  ASSERT_TRUE(several && *several);
  // Terms come back one per word, in the order of the words.
  EXPECT_EQ(**several, (std::vector<std::string>{"ubuntu", "cafe"}));
}

TEST_F(Query, SeesChangesThroughTheOverlay) {
  exec("UPDATE torrents SET name = 'Fedora Workstation', paths = '' WHERE id = 1");
  exec("DELETE FROM torrents WHERE id = 2");
  insert({6, "ubuntu minimal", "software", "", 25, "2024-01-02T12:00:00Z", "import", 150});
  exec("UPDATE torrents SET seeders = 99 WHERE id = 3");
  // Without this the index would still answer from the five rows it was built with.
  ASSERT_TRUE(*sync(index_));
  EXPECT_EQ(query(index_, "ubuntu"), (Names{"ubuntu minimal"}));
  // The update also cleared the paths, so neither the old name nor "ubuntu/desktop.iso" may still
  // match.
  EXPECT_EQ(query(index_, "desk"), (Names{}));
  EXPECT_EQ(query(index_, "fed"), (Names{"Fedora Workstation"}));
  // New and changed rows are merged into place among the untouched ones: torrent 6 at noon on
  // January 2 falls between torrent 4 and torrent 3 at midnight, and the renamed torrent 1 keeps
  // its old time.
  EXPECT_EQ(query(index_, "", std::nullopt, "time"),
            (Names{"odd one", "Caf\xC3\xA9 Music", "ubuntu minimal", "Debian netinst", "Fedora Workstation"}));
  EXPECT_EQ(query(index_, "", "software", "seeders"),
            (Names{"Debian netinst", "ubuntu minimal", "Fedora Workstation"}));
  EXPECT_EQ(query(index_, "u"), (Names{"ubuntu minimal"}));
}

TEST_F(Query, HitsCarryTheDocumentFields) {
  auto lease = db_->lease();
  auto answer = query_search_index(index_, **lease, "cafe", std::nullopt, std::nullopt, 10, 0, std::nullopt);
  ASSERT_TRUE(answer && *answer && (*answer)->size() == 1);
  const auto& hit = (*answer)->front();
  EXPECT_EQ(hit.info_hash, "0400000000000000000000000000000000000000");
  EXPECT_EQ(hit.category, Category::music);
  EXPECT_EQ(hit.source, "manual");
  EXPECT_EQ(hit.seeders, 0u);  // negative reads as 0
  EXPECT_EQ(hit.total_size, 50u);
  EXPECT_FALSE(hit.files);
  auto odd = query_search_index(index_, **lease, "odd", std::nullopt, std::nullopt, 10, 0, std::nullopt);
  // The stored "Weird" is reported as unknown, although filtering by "unknown" does not find this
  // row.
  EXPECT_EQ((*odd)->front().category, Category::unknown);
}

TEST_F(Query, ACancelledFlagFailsTheQuery) {
  auto lease = db_->lease();
  CancelFlag flag;
  // Cancelled before the call, so the outcome does not depend on timing; the query must return an
  // error, not an empty or partial list.
  flag.cancel();
  auto answer = query_search_index(index_, **lease, "ubuntu", std::nullopt, std::nullopt, 10, 0, flag);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "search cancelled");
}

TEST_F(Query, SelectTopOrdersTheFirstK) {
  std::vector<std::uint32_t> ids{1, 2, 3, 4, 5};
  // The vector is changed in place: five ids are cut to the best two, already in order.
  select_top(index_, ids, 2, 3);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3}));
  ids = {5, 4};
  // A k beyond the number of ids drops nothing but must still sort, turning 5, 4 into 4, 5.
  select_top(index_, ids, 10, 4);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{4, 5}));
}

TEST(SplitWords, HyphensAndUnderscoresSeparateSuperscriptsDoNot) {
  EXPECT_EQ(split_words("one-two_three", 12), (std::vector<std::string_view>{"one", "two", "three"}));
  // The accented letters and the superscript two stay inside a single word.
  EXPECT_EQ(split_words("\xC3\xA9t\xC3\xA9\xC2\xB2", 12).size(), 1u);
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "w ";
  // Twenty words go in and the query limit keeps twelve; the rest are dropped without an error.
  EXPECT_EQ(split_words(twenty, query_word_limit).size(), 12u);
}

}  // namespace
}  // namespace qb
