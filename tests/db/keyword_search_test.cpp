/*
 * Tests the keyword search on small tables built for one purpose each, checking both the rows and
 * the way they were found. A test fills the table with add or exec, and search runs the query
 * while recording its statements; the rows are compared with the reference query and the trace
 * with the expected way. The row counts sit on either side of the search's thresholds, so changing
 * a threshold means recounting the data. The last group goes through search_torrents instead,
 * where connections come from the pool and a flag can cancel the work.
 */
#include "db/keyword_search.hpp"

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database_fixture.hpp"
#include "db/connection.hpp"
#include "db/database.hpp"
#include "keyword_reference.hpp"
#include "search/search_torrents.hpp"

namespace qb {
namespace {

using namespace std::string_literals;
using testing::Answered;
using testing::answered_by;
using testing::answered_name;
using testing::StatementTrace;
using testing::TempDir;

// Punctuation only separates words, and operators such as NEAR and OR come out as quoted terms.
// The thirteenth word is dropped. The text with a NUL needs the `s` suffix, without which the
// literal would end at the NUL.
TEST(FtsMatchExpression, QuotesEveryWordAsAPrefixQuery) {
  const struct {
    std::string text;
    std::string expression;
  } cases[] = {
      {"", ""},
      {"  !!! -- ", ""},
      {"linux", R"("linux"*)"},
      {"Linux ISO", R"("Linux"* AND "ISO"*)"},
      {R"q(say "hi" NEAR(x, 2) name:y ^z (a OR b))q",
       R"("say"* AND "hi"* AND "NEAR"* AND "x"* AND "2"* AND "name"* AND "y"* AND "z"* AND "a"* AND "OR"* AND "b"*)"},
      {"a\0b"s, R"("a"* AND "b"*)"},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13",
       R"("1"* AND "2"* AND "3"* AND "4"* AND "5"* AND "6"* AND "7"* AND "8"* AND "9"* AND "10"* AND "11"* AND "12"*)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_match_expression(c.text), c.expression) << c.text;
}

// Sort names are matched by exact case, and a name without an index gives no value instead of a
// default.
TEST(SortIndexName, NamesTheIndexOfEachSort) {
  const struct {
    bool with_category;
    std::string sort;
    std::optional<std::string_view> index;
  } cases[] = {
      {false, "seeders", "torrents_seeders_order_idx"},
      {false, "leechers", "torrents_leechers_order_idx"},
      {false, "time", "torrents_updated_idx"},
      {false, "size", "torrents_size_order_idx"},
      {false, "name", "torrents_name_order_idx"},
      {true, "seeders", "torrents_category_seeders_order_idx"},
      {true, "leechers", "torrents_category_leechers_order_idx"},
      {true, "time", "torrents_category_updated_order_idx"},
      {true, "size", "torrents_category_size_order_idx"},
      {true, "name", "torrents_category_name_order_idx"},
      {false, "Seeders", std::nullopt},
      {false, "", std::nullopt},
      {true, "relevance", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sort_index_name(c.with_category, c.sort), c.index) << c.sort;
}

// Tests fill this by position, so the order of the fields matters: {"linux video", "", "video", 3}
// sets the seeders to 3. Rows that leave out updated_at share one time, and their order then falls
// to the other keys and the id.
struct Row {
  std::string name;
  std::string paths;
  std::string category = "video";
  std::int64_t seeders = 0;
  std::int64_t leechers = 0;
  std::int64_t size = 0;
  std::string updated_at = "2024-01-01T00:00:00+00:00";
};

class KeywordSearch : public testing::DatabaseTest {
 protected:
  // Inserts all rows in one transaction, in the order given, so later rows get higher ids. A
  // failed ASSERT here leaves this function but not the test that called it.
  void add(const std::vector<Row>& rows) {
    auto lease = db_->lease();
    ASSERT_TRUE(lease);
    auto transaction = Transaction::begin(**lease, TransactionKind::immediate);
    ASSERT_TRUE(transaction);
    auto insert = (*lease)->prepare(
        "INSERT INTO torrents (info_hash, name, total_size, file_count, category, source, paths, first_seen_at,"
        " updated_at, seeders, leechers) VALUES (?1, ?2, ?3, 1, ?4, 'dht', ?5, ?6, ?6, ?7, ?8)");
    ASSERT_TRUE(insert) << insert.error().report();
    for (const Row& row : rows) {
      std::string hash(20, '\0');
      auto n = ++rows_;
      // Writes the row number into the last 8 of the 20 bytes, highest byte first: row 1 ends in
      // 00 01 and row 256 in 01 00.
      for (int i = 19; i >= 12; --i, n >>= 8) hash[i] = static_cast<char>(n & 0xff);
      insert->bind_blob(1, hash).bind_text(2, row.name).bind_int64(3, row.size).bind_text(4, row.category);
      insert->bind_text(5, row.paths).bind_text(6, row.updated_at).bind_int64(7, row.seeders);
      insert->bind_int64(8, row.leechers);
      auto status = insert->run();
      ASSERT_TRUE(status) << status.error().report();
      // The prepared statement is used again for the next row and must be reset first.
      insert->reset();
    }
    ASSERT_TRUE(transaction->commit());
  }

  // `count` rows named "<prefix> <rank>", ranked by seeders from `first_rank` on (rank 0 has the most).
  static std::vector<Row> ranked(const std::string& prefix, int first_rank, int count) {
    std::vector<Row> rows;
    for (int rank = first_rank; rank < first_rank + count; ++rank) {
      // Seeders fall by one a rank, so ranks 3 and 4 get 99997 and 99996. There are no ties within
      // a call, and the default order for words lists the rows by rank.
      rows.push_back({fmt::format("{} {}", prefix, rank), "", "video", 100000 - rank});
    }
    return rows;
  }

  // Keeps the rows with the statements that produced them, so a test can check the answer and the
  // way to it from a single run.
  struct Outcome {
    Result<std::vector<TorrentSummary>> rows;
    std::vector<std::string> trace;
    Answered answered() const { return answered_by(trace); }
  };

  // Runs keyword_search directly on a leased connection inside a transaction. The defaults match a
  // plain first page of 20 rows.
  Outcome search(std::string_view query, std::optional<std::string_view> category = std::nullopt,
                 std::uint64_t limit = 20, std::uint64_t offset = 0,
                 std::optional<std::string_view> sort = std::nullopt,
                 const std::optional<QueryDeadline>& deadline = std::nullopt) {
    auto lease = db_->lease();
    EXPECT_TRUE(lease);
    auto transaction = Transaction::begin(**lease);
    EXPECT_TRUE(transaction);
    // The handler is set after the transaction has begun, so the trace holds the search's own
    // statements and no BEGIN. The category test relies on this when it expects an empty trace.
    StatementTrace trace;
    (*lease)->set_statement_fault(trace.fault());
    auto rows = keyword_search(**lease, query, category, limit, offset, sort, deadline);
    (*lease)->set_statement_fault(nullptr);
    // The statements are copied out, as the trace ends with this function.
    return {std::move(rows), *trace.statements};
  }

  std::vector<TorrentSummary> reference(std::string_view query, std::optional<std::string_view> category = std::nullopt,
                                        std::uint64_t limit = 20, std::uint64_t offset = 0,
                                        std::optional<std::string_view> sort = std::nullopt) {
    auto lease = db_->lease();
    EXPECT_TRUE(lease);
    auto rows = testing::reference_search(**lease, query, category, limit, offset, sort);
    EXPECT_TRUE(rows) << rows.error().report();
    // ASSERT cannot be used in a function that returns a value, so a failed reference is recorded
    // above and answered with no rows.
    return rows ? *rows : std::vector<TorrentSummary>{};
  }

  static std::vector<std::string> names(const std::vector<TorrentSummary>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.name);
    return out;
  }

  // The search answers exactly the reference's rows, through the expected way of answering.
  void expect_reference(std::string_view query, std::optional<std::string_view> category, std::uint64_t limit,
                        std::uint64_t offset, Answered expected) {
    auto outcome = search(query, category, limit, offset);
    ASSERT_TRUE(outcome.rows) << outcome.rows.error().report();
    // The names are compared first because they give a short, readable difference; the full rows
    // then cover the other columns.
    EXPECT_EQ(names(*outcome.rows), names(reference(query, category, limit, offset))) << query;
    EXPECT_EQ(*outcome.rows, reference(query, category, limit, offset)) << query;
    EXPECT_EQ(answered_name(outcome.answered()), answered_name(expected)) << query;
  }

  // Counts the rows added during a test and is not reset when the table is emptied, so info hashes
  // stay distinct when rows are added again.
  std::uint64_t rows_ = 0;
};

TEST_F(KeywordSearch, BrowseWithoutWordsPagesTheTableInTimeOrderByDefault) {
  // The times run against the insertion order for the first two rows, so a browse that followed
  // ids would not give the expected list. Text without words, an unknown sort and an empty
  // category all behave as if nothing had been given.
  add({{"old small", "", "video", 0, 0, 10, "2024-01-01T00:00:00+00:00"},
       {"new big", "", "music", 0, 0, 300, "2024-03-01T00:00:00+00:00"},
       {"mid mid", "", "video", 0, 0, 200, "2024-02-01T00:00:00+00:00"}});
  const struct {
    std::string query;
    std::optional<std::string> category;
    std::optional<std::string> sort;
    std::vector<std::string> names;
  } cases[] = {
      {"", std::nullopt, std::nullopt, {"new big", "mid mid", "old small"}},
      {"  !!! ... ", std::nullopt, std::nullopt, {"new big", "mid mid", "old small"}},
      {"", std::nullopt, "bogus", {"new big", "mid mid", "old small"}},
      {"", std::nullopt, "size", {"new big", "mid mid", "old small"}},
      {"", std::nullopt, "name", {"mid mid", "new big", "old small"}},
      {"", "video", std::nullopt, {"mid mid", "old small"}},
      {"", "", std::nullopt, {"new big", "mid mid", "old small"}},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> sort, category;
    if (c.sort) sort = *c.sort;
    if (c.category) category = *c.category;
    auto outcome = search(c.query, category, 20, 0, sort);
    ASSERT_TRUE(outcome.rows) << outcome.rows.error().report();
    EXPECT_EQ(names(*outcome.rows), c.names) << c.query << " " << c.sort.value_or("-");
    EXPECT_EQ(outcome.answered(), Answered::browse);
  }
}

TEST_F(KeywordSearch, LimitAndOffsetAreBounded) {
  // With 120 rows, limit 0 gives 1 row, limit 500 gives 100, and offset 115 leaves 5 whatever the
  // limit of 100 allows.
  add(ranked("filler", 0, 120));
  const struct {
    std::string query;
    std::uint64_t limit;
    std::uint64_t offset;
    std::size_t rows;
  } cases[] = {
      {"", 0, 0, 1},       {"", 500, 0, 100},       {"", 100, 115, 5},
      {"filler", 0, 0, 1}, {"filler", 500, 0, 100}, {"filler", 100, 115, 5},
  };
  for (const auto& c : cases) {
    auto outcome = search(c.query, std::nullopt, c.limit, c.offset);
    ASSERT_TRUE(outcome.rows) << outcome.rows.error().report();
    EXPECT_EQ(outcome.rows->size(), c.rows) << c.query << " " << c.limit << " " << c.offset;
  }
}

TEST_F(KeywordSearch, OffsetBeyondTenThousandBehavesAsTenThousand) {
  // One recursive INSERT makes 10,005 rows, five more than the largest offset. The row number
  // printed as 40 hex digits gives a distinct 20-byte hash.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10005)"
      " INSERT INTO torrents (info_hash, name, category, source, first_seen_at, updated_at, seeders)"
      " SELECT unhex(printf('%040x', i)), 'filler ' || i, 'video', 'dht', '2024-01-01T00:00:00+00:00',"
      " '2024-01-01T00:00:00+00:00', i FROM n");
  for (std::string query : {"", "filler"}) {
    auto capped = search(query, std::nullopt, 20, 20000);
    auto at_cap = search(query, std::nullopt, 20, 10000);
    ASSERT_TRUE(capped.rows && at_cap.rows);
    // Offset 20000 is lowered to 10000, and 10,005 - 10,000 leaves 5 rows. Without the bound the
    // page would be empty.
    EXPECT_EQ(capped.rows->size(), 5u) << query;
    EXPECT_EQ(*capped.rows, *at_cap.rows) << query;
  }
}

TEST_F(KeywordSearch, OnlyAnExactCategoryNameFilters) {
  // Seeders fall in insertion order, so a search for "linux" lists the rows as written here, while
  // a browse lists them the other way round.
  add({{"linux video", "", "video", 3},
       {"linux music", "", "music", 2},
       {"linux unknown", "", "unknown", 1},
       {"linux stored oddly", "", "Movies", 0}});
  const struct {
    std::string category;
    std::vector<std::string> names;
    // False where the name is not a known category: the search must then answer empty without
    // running a statement. "Movies" is such a name although a row stores it.
    bool touches_database;
  } cases[] = {
      {"video", {"linux video"}, true},
      {"unknown", {"linux unknown"}, true},
      {"", {"linux video", "linux music", "linux unknown", "linux stored oddly"}, true},
      {"Video", {}, false},
      {"films", {}, false},
      {"Movies", {}, false},
      {"video' OR '1'='1", {}, false},
      {"video\" OR linux", {}, false},
  };
  for (const auto& c : cases) {
    for (std::string query : {"linux", ""}) {
      auto outcome = search(query, c.category);
      ASSERT_TRUE(outcome.rows) << outcome.rows.error().report();
      auto expected = c.names;
      if (query.empty() && c.category.empty())
        expected = {"linux video", "linux music", "linux unknown", "linux stored oddly"};
      if (query.empty() && c.touches_database) {
        // Browse orders by time, which all rows share: the newest id first.
        std::reverse(expected.begin(), expected.end());
      }
      EXPECT_EQ(names(*outcome.rows), expected) << c.category << " / " << query;
      EXPECT_EQ(outcome.trace.empty(), !c.touches_database) << c.category;
    }
  }
}

// Query syntax of FTS5 and of SQL in the query, sort or category never changes what the search does: the
// words are searched for as words.
TEST_F(KeywordSearch, HostileQueriesAreSearchedAsPlainWords) {
  add({{"linux iso", "linux/iso.img", "software", 9},
       {"near and or not", "", "other", 8},
       {"name linux", "", "video", 7},
       {"drop table torrents", "", "other", 6},
       {"iso linux near", "", "software", 5},
       {"plain", "", "music", 4},
       {std::string(300, 'x'), "", "other", 3}});
  // 10,000 characters, far longer than the 300 in the last row, so a search that cut long words
  // short could match that row where the reference does not.
  const std::string long_word(10000, 'x');
  const std::vector<std::string> queries = {
      "\"",
      "\"\"linux\"\"",
      "linux\"",
      "NEAR(linux iso, 2)",
      "NEAR",
      "linux*",
      "*",
      "^linux",
      "name:linux",
      "{name paths}:linux",
      "category:video",
      "(linux OR iso)",
      "linux AND NOT iso",
      "linux NOT near",
      "-linux",
      "linux + iso",
      "linux\0iso"s,
      "\0"s,
      long_word,
      "x" + long_word,
      "!!! ... ???",
      "'; DROP TABLE torrents; --",
      "linux'); DELETE FROM torrents; --",
      "\\\"linux\\\"",
      "linux\xff\xfeiso",
  };
  // The middle value is no known sort, so it must fall back to the default order and must not
  // reach the SQL text.
  const std::optional<std::string_view> sorts[] = {std::nullopt, "name; DROP TABLE torrents", "size"};
  for (const auto& query : queries) {
    for (auto sort : sorts) {
      auto outcome = search(query, std::nullopt, 20, 0, sort);
      ASSERT_TRUE(outcome.rows) << query << ": " << outcome.rows.error().report();
      EXPECT_EQ(*outcome.rows, reference(query, std::nullopt, 20, 0, sort)) << query;
    }
  }
  // Read as three words, near, linux and iso, which only one row holds together. As an FTS5
  // operator it would also have matched "linux iso".
  auto near = search("NEAR(linux iso)");
  ASSERT_TRUE(near.rows);
  EXPECT_EQ(names(*near.rows), std::vector<std::string>{"iso linux near"});
  auto long_match = search(std::string(300, 'x'));
  ASSERT_TRUE(long_match.rows);
  EXPECT_EQ(long_match.rows->size(), 1u);

  auto lease = db_->lease();
  ASSERT_TRUE(lease);
  auto count = (*lease)->prepare("SELECT count(*) FROM torrents");
  ASSERT_TRUE(count && *count->step());
  // All seven rows are still there, so none of the statements hidden in the queries was run.
  EXPECT_EQ(count->column_int64(0), 7);
}

TEST_F(KeywordSearch, ShortPrefixCandidatesTestEachCandidateOnTheWholeQuery) {
  // The long word "linux" finds five candidates, and the short word "a" is then tested on each.
  // "Arch linux" matches because words are prefixes and case is ignored; "linux mint" fails in its
  // name as well as its paths.
  add({{"a linux distro", "", "video", 50},
       // "a" only in its paths: matches on the second check.
       {"linux kernel", "docs/a.txt src/main.c", "software", 40},
       // No paths: tested once, no match.
       {"linux tools", "", "software", 30},
       {"Arch linux", "", "video", 20},
       {"linux mint", "x/y", "video", 10},
       {"unrelated", "", "video", 60}});
  auto outcome = search("a linux");
  ASSERT_TRUE(outcome.rows) << outcome.rows.error().report();
  EXPECT_EQ(names(*outcome.rows), (std::vector<std::string>{"a linux distro", "linux kernel", "Arch linux"}));
  EXPECT_EQ(outcome.answered(), Answered::candidates);
  StatementTrace counted;
  *counted.statements = outcome.trace;
  // The five candidates, in sort order, are tested in one chunk; no order index is walked.
  EXPECT_EQ(counted.count("j CROSS JOIN torrents t"), 1u);
  // "NOT INDEXED" does not contain this fragment, so a sort without an index does not disturb the
  // count.
  EXPECT_EQ(counted.count("INDEXED BY"), 0u);

  // Word order and case do not matter; the short word may come last.
  auto reversed = search("LINUX A");
  ASSERT_TRUE(reversed.rows);
  EXPECT_EQ(*reversed.rows, *outcome.rows);
}

TEST_F(KeywordSearch, ShortPrefixCandidatesSkipTheOffsetAndStopAtTheLimit) {
  // Ranks 0 to 7 match both words and ranks 8 to 11 only the long one, which makes twelve
  // candidates. Offset 3 with limit 2 must count matches and so gives ranks 3 and 4.
  add(ranked("a linux", 0, 8));
  add(ranked("linux only", 8, 4));
  auto outcome = search("a linux", std::nullopt, 2, 3);
  ASSERT_TRUE(outcome.rows) << outcome.rows.error().report();
  EXPECT_EQ(names(*outcome.rows), (std::vector<std::string>{"a linux 3", "a linux 4"}));
  EXPECT_EQ(outcome.answered(), Answered::candidates);
  // Twelve candidates and an offset of 12: nothing is left, and nothing is tested.
  auto past = search("a linux", std::nullopt, 2, 12);
  ASSERT_TRUE(past.rows);
  EXPECT_TRUE(past.rows->empty());
  StatementTrace counted;
  *counted.statements = past.trace;
  // No statement names the window table, which shows that the search stopped once the offset had
  // used up the candidates.
  EXPECT_EQ(counted.count("keyword_window"), 0u);
}

TEST_F(KeywordSearch, ShortPrefixCandidatesAnswerEmptyWhenTheLongWordsMatchNothing) {
  // These rows match the short word alone. A search that started from "a" would find ten of them,
  // but the long word decides first and finds none.
  add(ranked("a b c", 0, 10));
  auto outcome = search("a linux");
  ASSERT_TRUE(outcome.rows);
  EXPECT_TRUE(outcome.rows->empty());
  StatementTrace counted;
  *counted.statements = outcome.trace;
  // One full-text lookup for the long word is enough to answer.
  EXPECT_EQ(counted.count("torrent_fts MATCH ?1"), 1u);
  EXPECT_EQ(counted.count("keyword_window"), 0u);
}

TEST_F(KeywordSearch, ShortPrefixCandidatesAreTestedInChunksUpTo4096) {
  std::vector<Row> rows;
  for (int i = 0; i < 5000; ++i) {
    // Of the 5000 rows, 1250 hold "gamma" and 3750 "build". The word "a" is in 52 rows, and in 13
    // of those it meets "gamma", at multiples of 388.
    rows.push_back({fmt::format("linux {}{} {}", i % 97 == 0 ? "a " : "", i % 4 == 0 ? "gamma" : "build", i), "",
                    "video", 100000 - i});
  }
  add(rows);
  // 5000 candidates: declined, the window answers.
  auto declined = search("a linux");
  ASSERT_TRUE(declined.rows) << declined.rows.error().report();
  EXPECT_EQ(*declined.rows, reference("a linux"));
  StatementTrace counted;
  *counted.statements = declined.trace;
  EXPECT_EQ(counted.count("VALUES(?1, 0)"), 0u);
  EXPECT_NE(declined.answered(), Answered::candidates);
  // With a short word in most of the 5000 candidates, chunks of candidates answer.
  for (auto [query, offset] : {std::pair{"linux bu", 0}, std::pair{"linux bu", 300}}) {
    auto dense = search(query, std::nullopt, 20, offset);
    ASSERT_TRUE(dense.rows) << dense.rows.error().report();
    EXPECT_EQ(*dense.rows, reference(query, std::nullopt, 20, offset)) << offset;
    EXPECT_EQ(dense.answered(), Answered::window) << offset;
  }

  // "gamma" narrows to 1250 candidates, tested in sort order in growing chunks.
  for (auto [query, offset] : {std::pair{"a linux gamma", 0}, std::pair{"gamma a", 3}, std::pair{"gamma a 4", 0}}) {
    auto outcome = search(query, std::nullopt, 20, offset);
    ASSERT_TRUE(outcome.rows) << outcome.rows.error().report();
    EXPECT_EQ(*outcome.rows, reference(query, std::nullopt, 20, offset)) << query;
    EXPECT_FALSE(outcome.rows->empty()) << query;
    EXPECT_EQ(outcome.answered(), Answered::candidates) << query;
  }
}

// The candidates are checked against the category text as stored, which is what the full-text index holds.
TEST_F(KeywordSearch, ShortPrefixCandidatesMatchTheStoredCategoryText) {
  // "un" appears in neither name, so the match can only come from the stored category "unknown".
  add({{"linux iso", "", "Movies", 2}, {"linux tools", "", "unknown", 1}});
  auto outcome = search("un linux");
  ASSERT_TRUE(outcome.rows);
  EXPECT_EQ(names(*outcome.rows), std::vector<std::string>{"linux tools"});
  EXPECT_EQ(*outcome.rows, reference("un linux"));
  EXPECT_EQ(outcome.answered(), Answered::candidates);

  // The category filter keeps only the exact stored name, as the reference does, though the full-text
  // category term matches "Video" too.
  add({{"linux video one", "", "Video", 3}, {"linux video two", "", "video", 0}});
  // In the first query the short word matches through the category, in the second through the
  // name, with "video" as the long word.
  for (std::string query : {"v linux", "li video"}) {
    auto filtered = search(query, "video");
    ASSERT_TRUE(filtered.rows);
    EXPECT_EQ(names(*filtered.rows), std::vector<std::string>{"linux video two"}) << query;
    EXPECT_EQ(*filtered.rows, reference(query, "video")) << query;
  }
}

TEST_F(KeywordSearch, ChunksDeclineWhenTheMatchesAreTooSparse) {
  std::vector<Row> rows = ranked("filler", 0, 200);
  // Ranks 0, 10, up to 60 all lie within the first 64 rows. Seven matches there are too few to go
  // on, whereas the eight of the next test are enough.
  for (int rank = 0; rank < 70; rank += 10) rows[rank].name = fmt::format("zt {}", rank);  // 7 in the first chunk
  add(rows);
  auto outcome = search("zt");
  ASSERT_TRUE(outcome.rows);
  EXPECT_EQ(*outcome.rows, reference("zt"));
  EXPECT_EQ(outcome.rows->size(), 7u);
  StatementTrace counted;
  *counted.statements = outcome.trace;
  // One chunk was tried before the search gave up on chunks and let the full match probe answer.
  EXPECT_EQ(counted.count("j CROSS JOIN torrents t"), 1u);
  EXPECT_EQ(outcome.answered(), Answered::probe_ids);
}

TEST_F(KeywordSearch, ChunksGrowUntilThePageIsComplete) {
  std::vector<Row> rows = ranked("filler", 0, 12000);
  // This loop gives 16 matches below rank 128, 8 of them in the first chunk of 64. The next loop
  // adds 12, which makes 28 within the first 320 rows. The matches from rank 600 on lie beyond
  // both chunks.
  for (int rank = 0; rank < 128; rank += 8) rows[rank].name = fmt::format("zt {}", rank);  // 8 in the first 64
  for (int rank = 200; rank < 212; ++rank) rows[rank].name = fmt::format("zt {}", rank);   // 28 in 320
  for (int rank = 600; rank < 650; ++rank) rows[rank].name = fmt::format("zt {}", rank);
  add(rows);
  const struct {
    std::uint64_t limit;
    std::uint64_t offset;
    std::size_t chunks;
  } cases[] = {{20, 0, 2}, {16, 0, 2}, {5, 23, 2}, {8, 0, 1}, {4, 4, 1}};
  for (const auto& c : cases) {
    auto outcome = search("zt", std::nullopt, c.limit, c.offset);
    ASSERT_TRUE(outcome.rows);
    EXPECT_EQ(*outcome.rows, reference("zt", std::nullopt, c.limit, c.offset)) << c.limit << " " << c.offset;
    StatementTrace counted;
    *counted.statements = outcome.trace;
    EXPECT_EQ(counted.count("j CROSS JOIN torrents t"), c.chunks) << c.limit << " " << c.offset;
    EXPECT_EQ(outcome.answered(), Answered::window) << c.limit << " " << c.offset;
  }
  // Within a category, and in another order.
  for (auto& row : rows) row.category = "music";
  // The rows must go before they are added again with the new category, or both sets would be
  // searched.
  exec("DELETE FROM torrents");
  add(rows);
  auto outcome = search("zt", "music", 20, 3, "name");
  ASSERT_TRUE(outcome.rows);
  EXPECT_EQ(*outcome.rows, reference("zt", "music", 20, 3, "name"));
}

TEST_F(KeywordSearch, ChunksCheckRowsWithLongPathsAlone) {
  // The limit is 8192 bytes of paths. "zeta/" with 9000 more is over it, and "zeta/" with 8187
  // more is exactly 8192 and so still within it.
  const struct {
    std::string name;
    std::string paths;
    std::string first;  // the page's first row
    Answered answered;
  } cases[] = {
      // Paths over 8192 bytes hold the word, at the start or the end: the row is checked alone on its full
      // paths and still answers from the window.
      {"huge", "zeta/" + std::string(9000, 'x'), "huge", Answered::window},
      {"huge", std::string(9000, 'x') + "/zeta", "huge", Answered::window},
      // Left out and no match anywhere: checked alone, it stays out of the page.
      {"huge", "qqq/" + std::string(9000, 'x'), "zeta 1", Answered::window},
      // Exactly 8192 bytes stay in the window.
      {"huge", "zeta/" + std::string(8192 - 5, 'x'), "huge", Answered::window},
      // Left out, but its name matches: nothing was missed.
      {"zeta huge", "qqq/" + std::string(9000, 'x'), "zeta huge", Answered::window},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM torrents");
    std::vector<Row> rows = ranked("zeta", 1, 30);
    // With 100000 seeders this row leads the order, ahead of "zeta 1" with 99999. If the search
    // missed a match in its paths, "zeta 1" would wrongly come first.
    rows.push_back({c.name, c.paths, "video", 100000});
    auto more = ranked("filler", 31, 600);
    rows.insert(rows.end(), more.begin(), more.end());
    add(rows);
    auto outcome = search("ze", std::nullopt, 5);
    ASSERT_TRUE(outcome.rows);
    ASSERT_FALSE(outcome.rows->empty());
    // The first name is checked on its own so that the case shows which row was expected, not just
    // that the reference agrees.
    EXPECT_EQ(outcome.rows->front().name, c.first);
    EXPECT_EQ(*outcome.rows, reference("ze", std::nullopt, 5));
    EXPECT_EQ(answered_name(outcome.answered()), answered_name(c.answered)) << c.paths.size();
  }
}

TEST_F(KeywordSearch, FullMatchProbePagesBy512IdsOrThroughTheOrderIndex) {
  // 512 matches are the most that are read by id list; the row added further down makes the 513th.
  std::vector<Row> rows = ranked("omega", 0, 512);
  auto filler = ranked("filler", 512, 100);
  rows.insert(rows.end(), filler.begin(), filler.end());
  add(rows);
  // A page ending past 512 hits skips the window.
  expect_reference("omega", std::nullopt, 100, 500, Answered::probe_ids);
  expect_reference("omega", "video", 100, 450, Answered::probe_ids);
  // No "omega" row is in this category yet, so there are no ids and no page is read.
  expect_reference("omega", "music", 100, 500, Answered::nothing);
  // The count goes from 512 to 513, and the same page is now read by walking the order index.
  add({{"omega last", "", "video", 1}});
  // Ten more matches, in another category: 523 in all, of which 513 are in "video" and 10 in
  // "music".
  auto music = ranked("omega", 700, 10);
  for (auto& row : music) row.category = "music";
  add(music);
  expect_reference("omega", std::nullopt, 100, 500, Answered::probe_ordered);
  // 413 + 100 = 513, the smallest page end that lies past the first 512 matches.
  expect_reference("omega", std::nullopt, 100, 413, Answered::probe_ordered);
  expect_reference("omega", "video", 20, 500, Answered::probe_ordered);
  // Ten matches and an offset of 500: nothing is left to read.
  expect_reference("omega", "music", 100, 500, Answered::nothing);
  // Ten matches fit the id list easily, and offset 5 leaves five of them.
  expect_reference("omega", "music", 100, 5, Answered::probe_ids);
  expect_reference("nothing", std::nullopt, 100, 500, Answered::nothing);
}

TEST_F(KeywordSearch, FullMatchProbeSortsMatchesThatSitFarDownTheOrder) {
  // 600 matches below 6000 other rows in every order but name: a walk would pass all of those first.
  auto rows = ranked("filler", 0, 6000);
  // The matches have 94000 seeders and fewer, while the 6000 rows before them have more. A walk in
  // seeders order would read all of those before its first match.
  auto omega = ranked("omega", 6000, 600);
  // Every third match moves to "music", 200 in all, which leaves 400 in "video".
  for (std::size_t i = 0; i < omega.size(); i += 3) omega[i].category = "music";
  rows.insert(rows.end(), omega.begin(), omega.end());
  add(rows);
  expect_reference("omega", std::nullopt, 20, 500, Answered::probe_sorted);
  expect_reference("omega", std::nullopt, 100, 499, Answered::probe_sorted);
  // Within a category the matches are fewer than 513: read by id list.
  expect_reference("omega", "video", 20, 380, Answered::probe_ids);
  for (std::string sort : {"seeders", "leechers", "time", "size", "name"}) {
    auto outcome = search("omega", std::nullopt, 30, 560, sort);
    // 560 + 30 = 590 is still below the 600 matches, so a full page of 30 rows is expected in each
    // sort.
    ASSERT_TRUE(outcome.rows) << outcome.rows.error().report();
    EXPECT_EQ(*outcome.rows, reference("omega", std::nullopt, 30, 560, sort)) << sort;
    EXPECT_EQ(outcome.rows->size(), 30u) << sort;
  }
  // Past the last match: empty, without a page query.
  expect_reference("omega", std::nullopt, 20, 600, Answered::nothing);
}

TEST_F(KeywordSearch, SearchesOnOneConnectionSeeOnlyTheirOwnWindowRows) {
  std::vector<Row> rows = ranked("alpha", 0, 40);
  auto beta = ranked("beta", 40, 40);
  rows.insert(rows.end(), beta.begin(), beta.end());
  // Every fourth row gets the extra word, 10 of "alpha" and 10 of "beta". "a beta" matches just
  // its 10, while "a alpha" matches all 40, as "a" is also a prefix of "alpha".
  for (std::size_t i = 0; i < rows.size(); i += 4) rows[i].name += " a";
  add(rows);
  auto lease = db_->lease();
  ASSERT_TRUE(lease);
  // Outside a transaction the temporary tables survive from one search to the next.
  for (std::string query : {"alpha", "beta", "a alpha", "a beta", "alpha"}) {
    // Calls keyword_search directly because the search helper would open a transaction. "alpha" is
    // searched again at the end, after other words have used the same temporary tables.
    auto found = keyword_search(**lease, query, std::nullopt, 20, 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(found) << found.error().report();
    auto expected = testing::reference_search(**lease, query, std::nullopt, 20, 0, std::nullopt);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*found, *expected) << query;
  }
}

TEST_F(KeywordSearch, AStrategyFailureEndsTheSearch) {
  add(ranked("zeta", 0, 50));
  // The fragments belong to different steps of the window and candidate ways. If one no longer
  // occurred in the search's SQL, no error would be injected and the test would fail at
  // ASSERT_FALSE.
  for (std::string failing :
       {"SELECT rowid FROM temp.keyword_window WHERE", "INSERT INTO temp.keyword_window_ids VALUES(?1, ?2)",
        "j CROSS JOIN torrents t", "NOT INDEXED WHERE t.id IN (SELECT value FROM json_each"}) {
    auto lease = db_->lease();
    ASSERT_TRUE(lease);
    (*lease)->set_statement_fault(std::make_shared<const StatementFault>([failing](std::string_view sql) {
      // A code makes the matching statement fail; the empty optional lets the others run.
      return sql.find(failing) != std::string_view::npos ? std::optional<int>(10 /* SQLITE_IOERR */) : std::nullopt;
    }));
    // The sort of the candidates runs only when a short word stands beside a long one, so that
    // fragment needs "z zeta". The others are reached with the single word "ze".
    auto found = keyword_search(**lease, failing.find("NOT INDEXED") != std::string::npos ? "z zeta" : "ze",
                                std::nullopt, 20, 0, std::nullopt, std::nullopt);
    ASSERT_FALSE(found) << failing;
    // The injected error must come back as it is. A search that went on to another way after the
    // failure would return rows instead.
    EXPECT_EQ(found.error().message(), "disk I/O error") << failing;
  }
}

TEST_F(KeywordSearch, ADeadlineInterruptsTheStatement) {
  add(ranked("filler", 0, 700));
  // A budget of zero has run out by the time the search starts; the one-hour budget shows that
  // setting a deadline does not in itself change the result.
  const auto expired = QueryDeadline{std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()};
  const auto distant = QueryDeadline{std::chrono::steady_clock::now(), std::chrono::hours(1)};
  for (std::string query : {"", "filler"}) {
    // Past the first 512 hits: the deadline binds the browse and the full match probe.
    auto interrupted = search(query, std::nullopt, 100, 450, std::nullopt, expired);
    ASSERT_FALSE(interrupted.rows) << query;
    EXPECT_EQ(interrupted.rows.error().message(), "interrupted");
    auto finished = search(query, std::nullopt, 100, 450, std::nullopt, distant);
    ASSERT_TRUE(finished.rows) << query;
    // The page ends at 550 of 700 rows, so it is full.
    EXPECT_EQ(finished.rows->size(), 100u);
  }
}

// Takes over the helpers and the table under its own suite name.
class SearchTorrents : public KeywordSearch {};

TEST_F(SearchTorrents, WithoutASearchStoreAnswersLikeTheKeywordSearch) {
  add(ranked("omega", 0, 600));
  // A long word alone, a short word beside it, and a browse. The empty category passed below means
  // no filter, so the reference is called without one.
  for (std::string query : {"omega", "o omega", ""}) {
    SearchRequest request{20, 5, "size", CancelFlag()};
    auto found = search_torrents(*db_, query, "", request);
    ASSERT_TRUE(found) << found.error().report();
    EXPECT_EQ(*found, reference(query, std::nullopt, 20, 5, "size"));
  }
  // The searches and the reference ran one after another on a single connection, and it is back in
  // the pool.
  EXPECT_EQ(db_->idle_connections(), 1u);
}

TEST_F(SearchTorrents, AFlagSetBeforehandRunsNoSearchStatement) {
  add(ranked("omega", 0, 10));
  StatementTrace trace;
  // The wrapper keeps the shared handler alive, and with it the vector that is read at the end.
  db_->set_statement_fault([fault = trace.fault()](std::string_view sql) { return (*fault)(sql); });
  CancelFlag flag;
  flag.cancel();
  auto found = search_torrents(*db_, "omega", std::nullopt, SearchRequest{20, 0, std::nullopt, flag});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "search cancelled");
  // The flag is looked at after the transaction has begun, so BEGIN and ROLLBACK are the whole
  // trace.
  EXPECT_EQ(*trace.statements, (std::vector<std::string>{"BEGIN DEFERRED", "ROLLBACK"}));
}

TEST_F(SearchTorrents, AFlagSetDuringAStatementInterruptsIt) {
  add(ranked("omega", 0, 2000));
  // Copies of a CancelFlag share their state. The handler cancels its own copy, and the copy
  // inside the request sees it.
  CancelFlag flag;
  // The flag is set as the walk of the order index starts, as a dropped request would set it.
  db_->set_statement_fault([flag](std::string_view sql) {
    // A page ending at 1600 with 2000 matches is read by walking the order index, and this is how
    // that statement starts.
    if (sql.starts_with("SELECT t.id FROM torrents t INDEXED BY")) flag.cancel();
    return std::optional<int>();
  });
  auto found = search_torrents(*db_, "omega", std::nullopt, SearchRequest{100, 1500, std::nullopt, flag});
  ASSERT_FALSE(found);
  // A flag set while a statement runs ends it as "interrupted", unlike "search cancelled" for one
  // set beforehand.
  EXPECT_EQ(found.error().message(), "interrupted");

  // The connection went back to the pool without the handler and serves the next search.
  db_->set_statement_fault(nullptr);
  EXPECT_EQ(db_->idle_connections(), 1u);
  // The first flag stays set, so the second search needs a new one.
  auto again = search_torrents(*db_, "omega", std::nullopt, SearchRequest{100, 1500, std::nullopt, CancelFlag()});
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(*again, reference("omega", std::nullopt, 100, 1500));
}

TEST_F(SearchTorrents, AFlagSetDuringTheCandidateChecksStopsThem) {
  // 3000 candidates for "linux", none with a word starting with "q": every one is tested, in chunks.
  std::vector<Row> rows;
  // 3000 candidates stay below the limit of 4096, so the candidate way is used. As none of them
  // matches, no full page can end the chunks early.
  for (int i = 0; i < 3000; ++i) rows.push_back({fmt::format("linux {}", i), "x/y.txt", "video", 5000 - i});
  add(rows);
  CancelFlag flag;
  // Shared because the handler changes the count and the test reads it afterwards.
  auto checks = std::make_shared<int>(0);
  db_->set_statement_fault([flag, checks](std::string_view sql) {
    // The count goes up only for chunk statements, since && skips it for the rest. The flag is set
    // as the second chunk starts.
    if (sql.find("j CROSS JOIN torrents t") != std::string_view::npos && ++*checks == 2) flag.cancel();
    return std::optional<int>();
  });
  auto found = search_torrents(*db_, "q linux", std::nullopt, SearchRequest{20, 0, std::nullopt, flag});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "interrupted");
  // The second chunk was interrupted and no third one was started.
  EXPECT_EQ(*checks, 2);
}

}  // namespace
}  // namespace qb
