/*
 * Imports JSON lines of peer counts and of categories into a fixture database and checks which
 * rows change. The usual pattern is to insert rows, snapshot them with all_rows(), run the import,
 * then compare a second snapshot with the first. Both importers return the number of updates on
 * success, and an error in any line must leave the rows as they were before the first line.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/category_import.hpp"
#include "db/peer_import.hpp"
#include "import_fixture.hpp"

namespace qb {
namespace {

using testing::hash_of;
using testing::input_of;

const std::string a = hash_of('a');
const std::string b = hash_of('b');
const std::string c = hash_of('c');
const std::string d = hash_of('d');
const std::string e = hash_of('e');
const std::string f = hash_of('f');

class PeerImport : public testing::ImportDb {
 protected:
  Result<std::uint64_t> run(std::string text) {
    release();
    auto input = input_of(std::move(text));
    return import_peers(db(), input);
  }
};

TEST_F(PeerImport, SetsBothCountsOnAnyStoredTorrent) {
  insert(a, "fetched", "dht", "video", 2);
  insert(b, "manual", "manual", "music");
  insert(c, "untouched", "import", "unknown");
  auto before = all_rows();
  // The second record uses the array form with the hash alone, so its missing counts are stored as
  // 0. The last one names the first torrent again in upper case; hashes match in any case and the
  // later counts 4 and 1 win.
  auto count =
      run(fmt::format("{{\"info_hash\":\"{}\",\"seeders\":10,\"leechers\":20}}\n\n"
                      "[\"{}\"]\n"
                      "{{\"info_hash\":\"{}\",\"seeders\":3}}\n"
                      "{{\"info_hash\":\"{}\",\"seeders\":4,\"leechers\":1}}\n",
                      a, b, hash_of('9'), std::string(40, 'A')));
  ASSERT_TRUE(count) << count.error().report();
  EXPECT_EQ(*count, 3u);  // the same hash twice counts twice; an unknown hash counts 0
  auto after = all_rows();
  EXPECT_EQ(after[a].seeders, 4);
  EXPECT_EQ(after[a].leechers, 1);
  EXPECT_EQ(after[b].seeders, 0);
  EXPECT_EQ(after[b].leechers, 0);
  // Puts the old counts back so that the single comparison below covers all other columns and the
  // row that the input never names.
  for (const auto& h : {a, b}) {
    after[h].seeders = before[h].seeders;
    after[h].leechers = before[h].leechers;
  }
  EXPECT_EQ(after, before);  // updated_at and everything else unchanged
  expect_fts_consistent();
}

TEST_F(PeerImport, EmptyInputCommitsNothing) {
  auto count = run("");
  ASSERT_TRUE(count) << count.error().report();
  EXPECT_EQ(*count, 0u);
}

TEST_F(PeerImport, AnyErrorLeavesTheDatabaseAsItWas) {
  insert(a, "fetched", "dht", "video");
  auto before = all_rows();
  // A valid first line that would set 99 seeders. If rows were committed one by one, that value
  // would survive the error on a later line.
  const std::string good = fmt::format("{{\"info_hash\":\"{}\",\"seeders\":99}}\n", a);
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {good + "{\"info_hash\":\"" + a + "\",\"seeders\":-1}\n",
       "invalid JSON on peers line 2\n\nCaused by:\n    invalid value: integer `-1`, expected u32 at line 1 column "
       "67"},
      {good + "\n{\"info_hash\":\"0x" + std::string(38, '1') + "\"}\n", "info hash must be hexadecimal"},
      {good + "{\"info_hash\":\"abcd\"}", "info hash must be exactly 40 hexadecimal characters"},
  };
  // The loop variable hides the hash constant of the same name. In the cases, column 67 is the
  // minus sign of -1; "0x" plus 38 digits has the right length, so it fails on the 'x'; the last
  // case shows that a final line without a newline is still read.
  for (const auto& c : cases) {
    auto count = run(c.input);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().report(), c.error);
    EXPECT_EQ(all_rows(), before);
  }
}

class CategoryImport : public testing::ImportDb {
 protected:
  Result<std::uint64_t> run(std::string text) {
    release();
    auto input = input_of(std::move(text));
    return import_categories(db(), input);
  }
  // Inserts both values unescaped, so they must not contain quotes or backslashes.
  static std::string line(const std::string& hash, const std::string& category) {
    return fmt::format("{{\"info_hash\":\"{}\",\"category\":\"{}\"}}\n", hash, category);
  }
};

// Two updates are expected from nine lines. The first torrent takes video and ignores the later
// music line, because by then it is no longer unknown. The others fail on one condition each: a
// stored file, a source of dht or manual, a category already set, a new category equal to the old
// one, or a hash not in the database.
TEST_F(CategoryImport, FillsOnlyImportedUnknownRowsWithoutFiles) {
  insert(a, "plain import", "import", "unknown");
  insert(b, "other import", "feed-import", "unknown");
  insert(c, "with files", "import", "unknown", 1);
  insert(d, "fetched", "dht", "unknown");
  insert(e, "known", "import", "video");
  insert(f, "manual", "manual", "unknown");
  const std::string g = hash_of('1');
  insert(g, "stays unknown", "import", "unknown");
  auto before = all_rows();
  auto triggers_before = triggers();
  auto count = run(line(a, "video") + line(a, "music") + line(b, "ebook") + line(c, "video") + line(d, "video") +
                   line(e, "music") + line(f, "video") + line(g, "unknown") + line(hash_of('9'), "video"));
  ASSERT_TRUE(count) << count.error().report();
  EXPECT_EQ(*count, 2u);
  auto after = all_rows();
  EXPECT_EQ(after[a].category, "video");
  EXPECT_EQ(after[b].category, "ebook");
  // Both changed rows must carry one and the same time, 20 characters long and ending in Z, the
  // length of 2024-01-01T00:00:00Z.
  const std::string stamp = after[a].updated_at;
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(after[b].updated_at, stamp);
  for (const auto& h : {a, b}) {
    after[h].category = before[h].category;
    after[h].updated_at = before[h].updated_at;
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(triggers(), triggers_before);
  // The rebuilt index carries the new categories.
  EXPECT_EQ(fts_count("category:video"), 2);  // a and e
  EXPECT_EQ(fts_count("category:ebook"), 1);
  expect_fts_consistent();
}

TEST_F(CategoryImport, EmptyInputStillRebuildsTheIndex) {
  insert(a, "findme", "import", "unknown");
  // Empties the full-text index but leaves the torrents rows, so the later match can only come
  // from a rebuild by the import.
  exec("INSERT INTO torrent_fts(torrent_fts) VALUES('delete-all')");
  ASSERT_EQ(fts_count("findme"), 0);
  auto count = run("");
  ASSERT_TRUE(count) << count.error().report();
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(fts_count("findme"), 1);
  EXPECT_EQ(triggers().size(), 3u);
}

TEST_F(CategoryImport, AnyErrorLeavesTheDatabaseAsItWas) {
  insert(a, "plain import", "import", "unknown");
  auto before = all_rows();
  auto triggers_before = triggers();
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {line(a, "video") + line(b, "Video"),
       "invalid JSON on category line 2\n\nCaused by:\n    unknown variant `Video`, expected one of `video`, `xxx`, "
       "`music`, `audiobook`, `ebook`, `comic`, `software`, `game`, `archive`, `other`, `unknown` at line 1 column 68"},
      {line(a, "video") + line("zz", "video"), "info hash must be hexadecimal"},
  };
  // Category names are case-sensitive, hence the error for Video. The text "zz" is both too short
  // and not hexadecimal, and the error shows that the digits are checked before the length.
  for (const auto& c : cases) {
    auto count = run(c.input);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().report(), c.error);
    EXPECT_EQ(all_rows(), before);
    EXPECT_EQ(triggers(), triggers_before);
  }
  // The import drops this trigger by name, so it fails when the trigger is already gone. This step
  // comes last because nothing in the test creates the trigger again.
  exec("DROP TRIGGER torrents_fts_insert");
  auto count = run(line(a, "video"));
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().report(), "no such trigger: torrents_fts_insert");
  EXPECT_EQ(all_rows(), before);
}

}  // namespace
}  // namespace qb
