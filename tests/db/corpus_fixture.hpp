#pragma once

// A database of the generated benchmark corpus in a temporary folder, with its full-text vocabulary: the
// shared setup of the tests that compare searches on the corpus.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corpus_database.hpp"
#include "db/category.hpp"
#include "db/database.hpp"
#include "db/split_words.hpp"
#include "temp_dir.hpp"

namespace qb::testing {

class CorpusFixture {
 public:
  // Fills the database with the corpus torrents [0, torrents) of `seed`, runs `then` on the same connection,
  // and reads the vocabulary of the result. Failures are test failures.
  void load(std::uint64_t seed, std::uint64_t torrents, const std::function<void(Connection&)>& then = {}) {
    auto opened = open_database(dir_ / "corpus.db", 16);
    ASSERT_TRUE(opened) << opened.error().report();
    db_.emplace(std::move(*opened));
    auto lease = db_->lease();
    ASSERT_TRUE(lease);
    auto loaded = load_corpus(**lease, seed, torrents, 2);
    ASSERT_TRUE(loaded) << loaded.error().report();
    if (then) then(**lease);
    ASSERT_TRUE((*lease)->execute("CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, torrent_fts, row)"));
    auto read = (*lease)->prepare("SELECT term, doc FROM temp.vocab ORDER BY doc DESC, term");
    ASSERT_TRUE(read);
    while (*read->step()) terms_.push_back({std::string(read->column_text(0)), read->column_int64(1)});
  }

  Database* db() { return db_ ? &*db_ : nullptr; }

  // The most frequent term of `min_chars` to `max_chars` characters matching in [lo, hi] documents, that
  // is no category name (those also match the category column).
  std::string term(std::size_t min_chars, std::size_t max_chars, std::int64_t lo, std::int64_t hi) const {
    for (const auto& t : terms_) {
      auto n = utf8_char_count(t.term);
      if (n < min_chars || n > max_chars || t.docs < lo || t.docs > hi || find_category(t.term)) continue;
      return t.term;
    }
    ADD_FAILURE() << "no term of " << min_chars << "-" << max_chars << " characters in " << lo << "-" << hi
                  << " documents";
    return "none";
  }

 private:
  struct Term {
    std::string term;
    std::int64_t docs;
  };
  TempDir dir_;
  std::optional<Database> db_;
  std::vector<Term> terms_;
};

}  // namespace qb::testing
