// The search store against the keyword search on a generated corpus plus awkward names: every page the store
// answers equals the keyword search's page on the same read transaction, before and after a table of changes.
//
// Cases where the two cannot agree by design stay out of these fixtures: a stored category text that is none of
// the eleven names combined with a one- or two-letter word (the keyword search narrows short words through the
// category column differently), and a NUL byte inside a name (SQLite's text functions stop there).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corpus_fixture.hpp"
#include "db/keyword_search.hpp"
#include "search/build.hpp"
#include "search/query.hpp"
#include "search/sync.hpp"
#include "search/tracking.hpp"
#include "store_fixture.hpp"

namespace qb {
namespace {

// Together with the ten awkward rows this makes 4010 torrents, so the window at offset 3990 meets
// the end of an unfiltered list and the one at 20000 lies past it.
constexpr std::uint64_t corpus_torrents = 4000;

// Holds one database and one index for the whole suite. Nothing resets them between tests: rows
// changed by one test stay changed for the next. Expected pages come from the keyword search at
// the time of comparison and not from fixed lists, so the tests can run on whatever rows are
// there.
class StoreCorpus : public ::testing::Test {
 protected:
  // The awkward rows go in before change tracking is set up, and the snapshot is built after both.
  // The rows are therefore part of the base, and changes made later can be synced into the index.
  static void SetUpTestSuite() {
    corpus_ = new testing::CorpusFixture;
    corpus_->load(11, corpus_torrents, [](Connection& connection) {
      insert_awkward(connection);
      ASSERT_TRUE(ensure_change_tracking(connection));
    });
    db_ = corpus_->db();
    ASSERT_TRUE(db_);
    auto lease = db_->lease();
    ASSERT_TRUE(lease);
    // Declared after the lease, so it is destroyed before the connection is given back.
    auto transaction = Transaction::begin(**lease);
    auto built = build_snapshot(**lease);
    ASSERT_TRUE(built) << built.error().report();
    index_ = new SearchIndex(std::move(*built));
  }
  static void TearDownTestSuite() {
    // The database pointer came from the corpus fixture, so it is not deleted here.
    delete index_;
    delete corpus_;
  }

  static void insert_awkward(Connection& connection) {
    struct Awkward {
      const char* name;
      const char* paths;
      const char* category;
      std::int64_t seeders;
      std::int64_t size;
      const char* updated;
    };
    // Several neighbours share seeders, size and time, so their order falls to later tie-breaks.
    // The two Advocate rows name the same instant, once with a space and once with a T, which a
    // plain text comparison would tell apart.
    const Awkward rows[] = {
        {"Caf\xC3\xA9 de l'\xC3\x89t\xC3\xA9", "", "music", 5, 700, "2024-03-01T10:00:00+00:00"},
        {"CAFE DEL MAR", "", "music", 5, 700, "2024-03-01T10:00:00+00:00"},
        {"\xE6\x9D\xB1\xE4\xBA\xAC \xE7\x89\xA9\xE8\xAA\x9E", "", "video", 3, 10, "2024-03-02T10:00:00+00:00"},
        {"x\xC2\xB2 formula", "", "ebook", 1, 10, "2024-03-02T10:00:00+00:00"},
        {"The Devil's Advocate 1997", "", "video", 7, 5000, "2024-03-03 10:00:00+00:00"},
        {"devils-advocate_extras", "", "video", 7, 5000, "2024-03-03T10:00:00+00:00"},
        {"plain title", "hidden/zyxwordonlyinpaths.txt", "other", 0, 1, "2024-03-04T10:00:00.5+00:00"},
        {"\xC3\x89l\xC3\xA8ve \xC3\x80 Z", "", "ebook", 0, 1, "2024-03-04T10:00:00.5+00:00"},
        {"\xC3\xB6ko tulip", "", "xxx", 9, 9, "2024-03-05T10:00:00+00:00"},
        {"Tulip \xC3\xB6ko", "", "xxx", 9, 9, "2024-03-05T10:00:00+00:00"},
    };
    auto insert = connection.prepare(
        "INSERT INTO torrents(info_hash, name, total_size, file_count, category, source, paths, first_seen_at,"
        " updated_at, seeders, leechers) VALUES(randomblob(20), ?1, ?2, 1, ?3, 'import', ?4, ?5, ?5, ?6, 2)");
    ASSERT_TRUE(insert);
    for (const auto& r : rows) {
      // SQLite takes new bindings only after a statement that has run is reset. All six parameters
      // are then set again, so nothing carries over from the row before.
      insert->reset();
      insert->bind_text(1, r.name).bind_int64(2, r.size).bind_text(3, r.category).bind_text(4, r.paths);
      insert->bind_text(5, r.updated).bind_int64(6, r.seeders);
      ASSERT_TRUE(insert->run());
    }
  }

  static std::string term(std::size_t min_chars, std::size_t max_chars, std::int64_t lo, std::int64_t hi) {
    return corpus_->term(min_chars, max_chars, lo, hi);
  }

  // One request to both searches. A sort or category without a value is passed on as absent, not
  // as an empty string.
  struct Page {
    std::string query;
    std::optional<std::string> sort;
    std::optional<std::string> category;
    std::uint64_t offset;
    std::uint64_t limit;
  };

  // Compares every page; answers the failures. `declines` lists the queries the store must decline.
  static std::vector<std::string> compare(const std::vector<Page>& pages, const std::vector<std::string>& declines) {
    std::vector<std::string> failures;
    auto lease = db_->lease();
    if (!lease) return {lease.error().report()};
    // Opened before the sync and held until the return, so the sync and both searches read the
    // same state. Otherwise a write in between could pass for a wrong page.
    auto transaction = Transaction::begin(**lease);
    auto synced = sync_search_index(*index_, **lease, std::nullopt);
    // A sync that runs without an error but answers false is a failure too.
    if (!synced || !*synced) return {"sync failed"};
    for (const auto& p : pages) {
      std::optional<std::string_view> category, sort;
      if (p.category) category = *p.category;
      if (p.sort) sort = *p.sort;
      const auto where = fmt::format("query \"{}\" sort {} category {} offset {} limit {}", p.query,
                                     p.sort.value_or("-"), p.category.value_or("-"), p.offset, p.limit);
      auto native = query_search_index(*index_, **lease, p.query, category, sort, p.limit, p.offset, std::nullopt);
      // Both searches get the same request in different argument orders: here limit and offset
      // come before the sort, in the call above after it.
      auto keyword = keyword_search(**lease, p.query, category, p.limit, p.offset, sort, std::nullopt);
      // Matched against the whole query text, so a longer query that merely contains a declined
      // word must still be answered.
      const bool must_decline = std::find(declines.begin(), declines.end(), p.query) != declines.end();
      // The branches cover an error on either side, a decline, an answer where a decline was due,
      // and two pages to compare. When both sides fail, only the store's error is reported.
      if (!native || !keyword) {
        failures.push_back(where + ": " + (native ? keyword.error() : native.error()).report());
      } else if (!*native) {
        if (!must_decline) failures.push_back(where + ": declined");
      } else if (must_decline) {
        failures.push_back(where + ": answered a query it must decline");
      } else if (**native != *keyword) {
        std::string detail;
        // Rows are compared by their own equality but only names are listed, so two identical
        // columns of names point to a difference in another field. The loop runs to the end of the
        // longer page and prints a dash for the side that has run out.
        for (std::size_t i = 0; i < std::max((*native)->size(), keyword->size()); ++i) {
          detail += fmt::format("\n  {} | {}", i < (*native)->size() ? (**native)[i].name : "-",
                                i < keyword->size() ? (*keyword)[i].name : "-");
        }
        failures.push_back(where + ": pages differ" + detail);
      }
      // At most eight failures come back; a broken index could otherwise report thousands of
      // pages.
      if (failures.size() >= 8) break;
    }
    return failures;
  }

  // Builds the cross product of its arguments, with the windows changing fastest. The default
  // sorts hold Name next to name, so both searches must also agree on a spelling that differs only
  // in case.
  static std::vector<Page> pages(const std::vector<std::string>& queries,
                                 const std::vector<std::optional<std::string>>& categories,
                                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& windows,
                                 const std::vector<std::optional<std::string>>& sorts = {
                                     std::nullopt, "seeders", "leechers", "time", "size", "name", "Name"}) {
    std::vector<Page> out;
    for (const auto& q : queries) {
      for (const auto& sort : sorts) {
        for (const auto& category : categories) {
          for (const auto& [offset, limit] : windows) out.push_back({q, sort, category, offset, limit});
        }
      }
    }
    return out;
  }

  // Static because SetUpTestSuite runs once, without a fixture object. The corpus and the index
  // are owned here; the database pointer is borrowed.
  static testing::CorpusFixture* corpus_;
  static Database* db_;
  static SearchIndex* index_;
};

testing::CorpusFixture* StoreCorpus::corpus_ = nullptr;
Database* StoreCorpus::db_ = nullptr;
SearchIndex* StoreCorpus::index_ = nullptr;

// As a whole query this must be declined. It also ends a longer query, after twelve one-letter
// words, that stands in no decline list, so there the store has to answer.
const std::string declined = "x\xE2\x92\xB6y";

// Many of the fixed words aim at the awkward rows: cafe in two spellings at the two cafe titles,
// zyxwordonlyinpaths at a word that stands in a paths column and in no awkward name. The caller
// adds words taken from the generated corpus.
std::vector<std::string> corpus_queries(const std::string& common, const std::string& rare) {
  return {"",
          "!!! --",
          "t",
          "ca",
          "tul",
          common,
          rare,
          common + " " + rare,
          "codexmissing938472",
          "cafe",
          "CAF\xC3\x89",
          "\xC3\xA9t\xC3\xA9",
          "\xE6\x9D\xB1\xE4\xBA\xAC",
          "x\xC2\xB2",
          "devil's advocate",
          "devils_advocate",
          "zyxwordonlyinpaths",
          "\xC3\xA9l\xC3\xA8ve",
          "\xC3\xB6ko tulip",
          "a b c d e f g h i j k l " + declined,
          declined};
}

// 21 queries, 7 sorts, 6 categories and 5 windows make 4410 pages. Video and bogus match no
// category text of the awkward rows exactly; whatever the keyword search makes of them, the store
// must do the same.
TEST_F(StoreCorpus, EveryPageEqualsTheKeywordSearch) {
  const std::string common = term(3, 64, 300, INT64_MAX);
  const std::string rare = term(4, 64, 2, 10);
  auto failures = compare(pages(corpus_queries(common, rare), {std::nullopt, "video", "xxx", "music", "Video", "bogus"},
                                {{0, 20}, {0, 0}, {25, 26}, {3990, 100}, {20000, 500}}),
                          {declined});
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// Applies eight steps that build on each other and compares 210 pages after each: 21 queries, 5
// sorts, 2 categories. Every comparison syncs first, so the second rename of id 7 meets a document
// that an earlier sync has already taken in, whereas the two updates of id 9 share a step and
// reach the index in one sync.
TEST_F(StoreCorpus, ChangeSequencesKeepThePagesEqual) {
  const std::string common = term(3, 64, 300, INT64_MAX);
  const std::string rare = term(4, 64, 2, 10);
  // Fewer pages after each step: the keyword search is the slow side of every comparison.
  const auto check = pages(corpus_queries(common, rare), {std::nullopt, "music"}, {{0, 20}},
                           {std::nullopt, "time", "seeders", "name", "size"});
  struct Step {
    std::string name;
    std::string sql;
  };
  // The re-insert copies whole rows, so the torrent returns under its old id. Its temp table is
  // created and dropped within one step, because a temp table belongs to one connection and the
  // next step may lease another.
  const Step steps[] = {
      {"insert",
       "INSERT INTO torrents(info_hash, name, total_size, file_count, category, source, paths, first_seen_at,"
       " updated_at, seeders, leechers) VALUES(randomblob(20), 'Tulip Insert " +
           common +
           "', 5, 1, 'video', 'dht', 'a/b.mkv', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', 50, 1)"},
      {"seeders only",
       "UPDATE torrents SET seeders = seeders + 1000 WHERE id IN (SELECT id FROM torrents "
       "ORDER BY id LIMIT 40)"},
      {"renamed once", "UPDATE torrents SET name = 'Caf\xC3\xA9 renamed first' WHERE id = 7"},
      {"renamed twice", "UPDATE torrents SET name = 'tulip renamed again' WHERE id = 7"},
      {"text then seeders",
       "UPDATE torrents SET name = name || ' extra', category = 'music' WHERE id = 9;"
       "UPDATE torrents SET seeders = 3, updated_at = '2026-06-01T00:00:00+00:00' WHERE id = 9"},
      {"delete", "DELETE FROM torrents WHERE id IN (SELECT id FROM torrents WHERE seeders > 5 LIMIT 30)"},
      {"delete and re-insert the largest id",
       "CREATE TEMP TABLE last AS SELECT * FROM torrents WHERE id = (SELECT max(id) FROM torrents);"
       "DELETE FROM torrents WHERE id = (SELECT id FROM last);"
       "INSERT INTO torrents SELECT * FROM last; DROP TABLE last"},
      {"a new source",
       "INSERT INTO torrents(info_hash, name, total_size, file_count, category, source, paths, first_seen_at,"
       " updated_at, seeders, leechers) VALUES(randomblob(20), 'brand new source ca', 5, 1, 'music', 'crawler-x', '',"
       " '2025-01-02T00:00:00Z', '2025-01-02T00:00:00Z', 0, 0)"},
  };
  for (const auto& step : steps) {
    {
      // The inner block gives this connection back before compare leases one.
      auto lease = db_->lease();
      ASSERT_TRUE(lease);
      auto status = (*lease)->execute(step.sql);
      ASSERT_TRUE(status) << step.name << ": " << status.error().report();
    }
    auto failures = compare(check, {declined});
    for (const auto& f : failures) ADD_FAILURE() << step.name << ": " << f;
    // Changes pile up, so steps after a failing one would largely repeat its failures.
    if (!failures.empty()) break;
  }
  // Equal pages alone would not show that the changes went through the overlay.
  EXPECT_FALSE(index_->overlay.overlay_documents.empty());
  // A source name first met during a sync is appended to the base's list, which the documents'
  // source ids point into.
  EXPECT_EQ(index_->base.sources.back(), "crawler-x");
}

// An overlay holding about a third of the corpus (new peer counts, new names, other categories, deletions, new
// torrents newer than all others): the store ranks overlay documents against base ones by walking its runs or by
// looking them up, and pages deep into each order must still equal the keyword search's.
TEST_F(StoreCorpus, LargeOverlaysKeepDeepPagesEqual) {
  const std::string common = term(3, 64, 300, INT64_MAX);
  const std::string rare = term(4, 64, 2, 10);
  // The order matters. The inserted copies come last, so no update or delete above touches them,
  // and their 2028 date beats the 2027 one. The delete can also take rows renamed just before: id
  // 273 is both 4 * 67 + 5 and 21 * 13.
  const char* changes[] = {
      "UPDATE torrents SET seeders = seeders + 3, leechers = leechers + id % 5 WHERE id % 4 = 0",
      "UPDATE torrents SET name = name || ' extra' WHERE id % 7 = 0",
      "UPDATE torrents SET category = 'music' WHERE id % 11 = 0",
      "UPDATE torrents SET total_size = total_size * 2, updated_at = '2027-01-01T00:00:00+00:00' WHERE id % 9 = 0",
      // A few dozen torrents that only an overlay word finds and that sort last by name.
      "UPDATE torrents SET name = 'zzzz ' || name || ' zzqueryword' WHERE id % 67 = 5",
      "DELETE FROM torrents WHERE id % 13 = 0",
      "INSERT INTO torrents(info_hash, name, total_size, file_count, category, source, paths, first_seen_at,"
      " updated_at, seeders, leechers) SELECT randomblob(20), 'fresh ' || name, total_size + 1, 1, category,"
      " 'dht', '', '2028-01-01T00:00:00Z', '2028-01-01T00:00:00Z', seeders, leechers FROM torrents WHERE id % 17 = 1",
  };
  // No sync runs between these statements, so the comparison below takes in all seven at once.
  for (const char* sql : changes) {
    auto lease = db_->lease();
    ASSERT_TRUE(lease);
    auto status = (*lease)->execute(sql);
    ASSERT_TRUE(status) << status.error().report() << "\n" << sql;
  }
  // 8 queries, 6 sorts, 3 categories and 4 windows make 576 pages. The decline list is empty, so a
  // decline of any of them is a failure.
  auto failures = compare(pages({"", common, rare, "ca", "t", common + " t", "fresh", "zzqueryword"},
                                {std::nullopt, "music", "video"}, {{0, 20}, {100, 50}, {1000, 100}, {2500, 100}},
                                {std::nullopt, "time", "seeders", "leechers", "size", "name"}),
                          {});
  for (const auto& f : failures) ADD_FAILURE() << f;
  // Guards the premise of the test. A quarter of some 4000 ids is only about 1000, so the other
  // statements must reach the overlay as well.
  EXPECT_GT(index_->overlay.overlay_documents.size(), 1000u);
}

}  // namespace
}  // namespace qb
