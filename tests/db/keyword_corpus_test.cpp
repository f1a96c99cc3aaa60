// The keyword search against the plain reference query on a generated corpus of 10,000 torrents: every sort
// order, with and without a category, shallow and deep offsets and several limits.

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corpus_fixture.hpp"
#include "db/database.hpp"
#include "keyword_reference.hpp"
#include "search/search_torrents.hpp"

namespace qb {
namespace {

using testing::Answered;
using testing::answered_by;
using testing::answered_name;

constexpr std::uint64_t corpus_torrents = 10000;

// The static members share one loaded corpus, so a test must leave the database as it found it.
// The test below takes its statement handler off again before it ends.
class KeywordCorpus : public ::testing::Test {
 protected:
  // The corpus is built once for the whole binary.
  static void SetUpTestSuite() {
    corpus_ = new testing::CorpusFixture;
    corpus_->load(7, corpus_torrents);
    db_ = corpus_->db();
  }
  static void TearDownTestSuite() { delete corpus_; }

  static std::string term(std::size_t min_chars, std::size_t max_chars, std::int64_t lo, std::int64_t hi) {
    return corpus_->term(min_chars, max_chars, lo, hi);
  }

  static testing::CorpusFixture* corpus_;
  static Database* db_;
};

testing::CorpusFixture* KeywordCorpus::corpus_ = nullptr;
Database* KeywordCorpus::db_ = nullptr;

TEST_F(KeywordCorpus, EveryPageEqualsThePlainReference) {
  // The lower bound 4097 is one past the 4096 candidates up to which the short-prefix way answers.
  // The 513 for the next word is likewise one past the 512 matches that are still read by id list.
  const std::string common = term(3, 64, 4097, INT64_MAX);  // too many for the short-prefix candidates
  const std::string frequent = term(3, 64, 513, 800);       // candidates read through the order index
  const std::string medium = term(3, 64, 100, 250);
  const std::string rare = term(4, 64, 2, 20);
  const std::string short_word = term(1, 2, 500, INT64_MAX);
  const std::string short_rare = term(1, 2, 2, 200);
  const std::string three_letter = term(3, 3, 500, INT64_MAX);  // tested in chunks before any probe
  const std::vector<std::string> queries = {
      "",
      "!!! --",
      common,
      frequent,
      medium,
      rare,
      "qqzzxxnomatch",
      common + " " + frequent,
      short_word + " " + common,
      frequent + " " + short_word,
      short_word + " " + medium,
      short_rare + " " + rare,
      short_word,
      short_word + " " + short_rare,
      three_letter,
      three_letter + " " + medium,
      short_word + " " + three_letter,
  };
  struct Pages {
    std::vector<std::optional<std::string>> sorts;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> limits;
  };
  // The first table gives 5 sorts x 2 categories x 5 offsets x 4 limits = 200 cases a query, the
  // second 2 x 2 x 2 x 1 = 8, so 17 queries make 3536 cases. Limit 0 tests the raise to one row.
  const Pages tables[] = {
      {{"seeders", "leechers", "time", "size", "name"}, {0, 20, 100, 500, 9990}, {0, 1, 20, 100}},
      // Without a valid sort: "seeders" for words, "time" for a browse.
      {{std::nullopt, "relevance"}, {0, 100}, {20}},
  };
  const std::optional<std::string> categories[] = {std::nullopt, "video"};

  struct Case {
    // Points into `queries`, which must stay alive and unchanged until the workers have joined.
    const std::string* query;
    std::optional<std::string> sort;
    std::optional<std::string> category;
    std::uint64_t offset;
    std::uint64_t limit;
  };
  std::vector<Case> cases;
  for (const auto& [sorts, offsets, limits] : tables) {
    for (const auto& query : queries) {
      for (const auto& sort : sorts) {
        for (const auto& category : categories) {
          for (std::uint64_t offset : offsets) {
            for (std::uint64_t limit : limits) cases.push_back({&query, sort, category, offset, limit});
          }
        }
      }
    }
  }

  // Each worker thread records the statements of its own searches.
  thread_local std::vector<std::string> statements;
  // The lambda captures nothing: `statements` is thread_local, so the name means the vector of
  // whichever thread runs the statement. The empty optional lets the statement go ahead without an
  // injected error.
  db_->set_statement_fault([](std::string_view sql) {
    statements.emplace_back(sql);
    return std::optional<int>();
  });
  constexpr unsigned workers = 2;
  // One slot per worker, so the threads write without a lock.
  std::vector<std::string> failures[workers];
  std::map<std::string_view, int> answered[workers];
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // Worker 0 takes cases 0, 2, 4 and worker 1 takes 1, 3, 5. A worker stops at five failures,
      // so a broken search reports ten at most instead of thousands.
      for (std::size_t i = w; i < cases.size() && failures[w].size() < 5; i += workers) {
        const Case& c = cases[i];
        std::optional<std::string_view> category, sort;
        if (c.category) category = *c.category;
        if (c.sort) sort = *c.sort;
        const auto where = fmt::format("query \"{}\" sort {} category {} offset {} limit {}", *c.query,
                                       c.sort.value_or("-"), c.category.value_or("-"), c.offset, c.limit);
        auto lease = db_->lease();
        if (!lease) {
          failures[w].push_back(lease.error().report());
          continue;
        }
        auto expected = testing::reference_search(**lease, *c.query, category, c.limit, c.offset, sort);
        lease->release();
        // The reference ran on this same thread, so its statements must be dropped or answered_by
        // could judge them instead of the search's.
        statements.clear();
        auto found = search_torrents(*db_, *c.query, category, SearchRequest{c.limit, c.offset, c.sort, CancelFlag()});
        const auto way = answered_name(answered_by(statements));
        if (!expected || !found) {
          // If both sides failed, the reference's error is the one reported.
          failures[w].push_back(where + ": " + (expected ? found.error() : expected.error()).report());
        } else if (*found != *expected) {
          failures[w].push_back(
              fmt::format("{} answered by {}: {} rows, expected {}", where, way, found->size(), expected->size()));
        }
        ++answered[w][way];
      }
    });
  }
  // The join comes before the handler is removed and before the per-worker results are read, since
  // the workers use both until they end.
  for (auto& thread : threads) thread.join();
  db_->set_statement_fault(nullptr);
  for (unsigned w = 1; w < workers; ++w) {
    failures[0].insert(failures[0].end(), failures[w].begin(), failures[w].end());
    // The keys are views of the string literals that answered_name returns, so they outlive the
    // workers' own maps.
    for (const auto& [way, count] : answered[w]) answered[0][way] += count;
  }
  for (const auto& failure : failures[0]) ADD_FAILURE() << failure;

  // The table reaches every way of answering.
  for (auto way : {Answered::browse, Answered::candidates, Answered::window, Answered::probe_ids,
                   Answered::probe_ordered, Answered::probe_sorted}) {
    // Equal rows alone would not show that a way was used. A changed threshold could leave one of
    // them untested, and this count would then be zero.
    EXPECT_GT(answered[0][answered_name(way)], 0) << answered_name(way);
  }
}

}  // namespace
}  // namespace qb
