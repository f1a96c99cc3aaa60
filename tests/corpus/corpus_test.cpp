/*
 * Checks the torrents that generate_torrent builds from a seed and an index: that they are
 * repeatable, that their bytes stay pinned, that the records are well formed, and that file counts
 * and peer numbers fall in plausible ranges. Apart from the direct seed and index comparisons, the
 * tests read one shared sample, generated on first use and not changed afterwards. The adult-word
 * check uses a small tokenizer defined here, so it does not depend on the classifier. The last
 * test parses summary lines back as JSON and compares them field by field with their torrents.
 */
#include "corpus/corpus.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/timestamp.hpp"
#include "common/utf8.hpp"

namespace qb {
namespace {

// The pinned line and hash in OutputIsPinned hold for this seed; another seed needs new values
// there.
constexpr uint64_t kSeed = 1;
// Must stay at 10000 or more, because one test reads sample()[9999] directly.
constexpr uint64_t kSample = 10000;

const std::vector<CorpusTorrent>& sample() {
  // Element i is the torrent of index i, so a test can compare sample()[i] with a torrent
  // generated on its own.
  static const std::vector<CorpusTorrent> torrents = [] {
    std::vector<CorpusTorrent> v;
    v.reserve(kSample);
    for (uint64_t i = 0; i < kSample; ++i) v.push_back(generate_torrent(kSeed, i));
    return v;
  }();
  return torrents;
}

bool same(const CorpusTorrent& a, const CorpusTorrent& b) {
  // The lengths must match before the loop, which indexes b.files with positions taken from
  // a.files.
  if (a.files.size() != b.files.size()) return false;
  for (std::size_t i = 0; i < a.files.size(); ++i)
    if (a.files[i].path != b.files[i].path || a.files[i].size != b.files[i].size) return false;
  return a.info_hash == b.info_hash && a.name == b.name && a.total_size == b.total_size && a.category == b.category &&
         a.seeders == b.seeders && a.leechers == b.leechers && a.first_seen == b.first_seen;
}

// ASCII letter-and-digit runs, lower-cased: what decides whether a text reads as adult.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    // The cast keeps bytes of 0x80 and up from reaching isalnum as negative values, which is
    // undefined. The second test makes those bytes end a token whatever the locale says about
    // them.
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next run is
      // collected.
      cur.clear();
    }
  }
  // A run that reaches the end of the text has no separator after it to flush it.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Matches whole tokens: "Some XXX Clip" gives some, xxx, clip and is a hit, while "pornstars" is
// one longer token and is not. There is no exception for film titles, so a bare "xxx" counts in
// those too.
bool has_adult_token(std::string_view text) {
  static const std::set<std::string> words = {"porn",   "porno",     "pornography", "pornographic", "onlyfans",
                                              "hentai", "blowjob",   "blowjobs",    "milf",         "milfs",
                                              "orgy",   "threesome", "xxx"};
  for (const auto& t : tokens(text))
    if (words.count(t)) return true;
  return false;
}

std::string summary_line(const CorpusTorrent& t) {
  std::string line;
  append_summary_line(line, t);
  return line;
}

TEST(CorpusTest, SameSeedAndIndexGiveTheSameTorrent) {
  for (uint64_t index : {uint64_t{0}, uint64_t{1}, uint64_t{7777}, uint64_t{123456789}, UINT64_MAX}) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(same(generate_torrent(42, index), generate_torrent(42, index)));
    // For UINT64_MAX, index + 1 wraps to 0, which is well defined for unsigned values and still a
    // different index.
    EXPECT_FALSE(same(generate_torrent(42, index), generate_torrent(42, index + 1)));
    EXPECT_FALSE(same(generate_torrent(42, index), generate_torrent(43, index)));
  }
  // Order of generation does not matter: a slice made on its own equals the same slice of a longer run.
  EXPECT_TRUE(same(generate_torrent(kSeed, 9999), sample()[9999]));
}

// The output is pinned: benchmark figures from different machines, compilers and commits compare only
// on the same corpus. A deliberate change of the generator updates these values.
TEST(CorpusTest, OutputIsPinned) {
  // 64-bit FNV-1a: xor in a byte, then multiply modulo 2^64. The result depends on byte order, so
  // reordering the mix calls changes the pinned hash.
  uint64_t fnv = 14695981039346656037ULL;
  auto mix = [&fnv](std::string_view bytes) {
    for (unsigned char c : bytes) {
      fnv ^= c;
      fnv *= 1099511628211ULL;
    }
  };
  for (uint64_t i = 0; i < 1000; ++i) {
    const auto& t = sample()[i];
    mix(summary_line(t));
    // Paths and file sizes are not part of the summary line, so they are mixed in separately;
    // otherwise a change in them could go unnoticed.
    for (const auto& f : t.files) {
      mix(f.path);
      mix(std::to_string(f.size));
    }
  }
  // Comparing the first line in full shows a readable difference when the output moves, which the
  // hash cannot.
  EXPECT_EQ(summary_line(sample()[0]),
            R"({"info_hash":"6a9a55df53e94f745f5e2de508da3b9f6f622061","name":"FontCleaner 11.1.497 Linux",)"
            R"("total_size":386955788,"category":"software","first_seen_at":"2017-08-17T01:56:34.548241222Z",)"
            R"("seeders":259,"leechers":0})"
            "\n");
  EXPECT_EQ(fnv, 15204283331115210896ULL);
}

// The ASSERT checks end the test at the first bad record, and the trace names it.
TEST(CorpusTest, RecordsAreWellFormed) {
  static const std::set<std::string_view> categories = {"video",    "xxx",  "music",   "audiobook", "ebook",  "comic",
                                                        "software", "game", "archive", "other",     "unknown"};
  std::set<std::array<uint8_t, 20>> hashes;
  std::set<std::string_view> seen_categories;
  std::size_t non_ascii_names = 0;
  for (const auto& t : sample()) {
    SCOPED_TRACE(t.name);
    ASSERT_FALSE(t.name.empty());
    ASSERT_TRUE(is_valid_utf8(t.name));
    ASSERT_LE(t.name.size(), 512u);  // longer names would be cut when stored
    ASSERT_TRUE(categories.count(t.category));
    seen_categories.insert(t.category);
    hashes.insert(t.info_hash);
    if (std::any_of(t.name.begin(), t.name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      ++non_ascii_names;

    // An equality between two conditions, so it fails both for a file list in "unknown" and for an
    // empty one elsewhere.
    ASSERT_EQ(t.files.empty(), t.category == "unknown");
    ASSERT_LE(t.files.size(), 10000u);  // the default file limit of fetched metadata
    uint64_t total = 0;
    bool adult_path = false;
    for (const auto& f : t.files) {
      ASSERT_FALSE(f.path.empty());
      ASSERT_TRUE(is_valid_utf8(f.path)) << f.path;
      ASSERT_LE(f.path.size(), 1024u);
      adult_path = adult_path || has_adult_token(f.path);
      total += f.size;
    }
    ASSERT_EQ(t.total_size, total);
    // Adult words and a bare "xxx" appear exactly where the torrent is meant to be adult.
    ASSERT_EQ(has_adult_token(t.name) || adult_path, t.category == "xxx");
  }
  // A set drops duplicates, so equal sizes mean that no two sample torrents share an info hash.
  EXPECT_EQ(hashes.size(), kSample);
  // Each category was already checked to be in the list, so equal sizes mean that each listed one
  // occurred.
  EXPECT_EQ(seen_categories.size(), categories.size());
  EXPECT_GT(non_ascii_names, kSample / 20);
}

TEST(CorpusTest, FileCountsAndPeersHaveRealisticShapes) {
  std::vector<std::size_t> counts;
  std::size_t zero_seeders = 0;
  uint32_t max_seeders = 0;
  std::size_t zero_leechers = 0;
  for (const auto& t : sample()) {
    counts.push_back(t.files.size());
    zero_seeders += t.seeders == 0;
    zero_leechers += t.leechers == 0;
    max_seeders = std::max(max_seeders, t.seeders);
  }
  std::sort(counts.begin(), counts.end());
  // With 10000 sorted counts this is element 5000, the upper of the two middle ones.
  std::size_t median = counts[counts.size() / 2];
  EXPECT_GE(median, 5u);
  EXPECT_LE(median, 12u);
  // upper_bound finds the first count above 20, so its distance from the start is the number of
  // torrents with at most 20 files.
  auto up_to_20 = std::upper_bound(counts.begin(), counts.end(), 20) - counts.begin();
  EXPECT_GT(up_to_20, static_cast<std::ptrdiff_t>(kSample / 2));
  // Between 1 and 99 torrents of the 10000 must have more than 1000 files.
  auto above_1000 = counts.end() - std::upper_bound(counts.begin(), counts.end(), 1000);
  EXPECT_GT(above_1000, 0);
  EXPECT_LT(above_1000, static_cast<std::ptrdiff_t>(kSample / 100));

  EXPECT_GT(zero_seeders, kSample / 5);
  EXPECT_LT(zero_seeders, kSample / 2);
  EXPECT_GT(zero_leechers, kSample / 5);
  EXPECT_GT(max_seeders, 1000u);
}

TEST(CorpusTest, SummaryLinesAreImportRecords) {
  const std::vector<std::string> keys = {"info_hash",     "name",    "total_size", "category",
                                         "first_seen_at", "seeders", "leechers"};
  for (uint64_t i = 0; i < 2000; ++i) {
    const auto& t = sample()[i];
    std::string line = summary_line(t);
    SCOPED_TRACE(line);
    ASSERT_EQ(line.back(), '\n');
    // The first newline must also be the last byte, so a record cannot spread over two lines.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    ASSERT_LE(line.size() - 1, 16384u);  // the import's line limit

    // ordered_json keeps keys in the order they were written; the plain json type sorts them, and
    // the comparison with `keys` would then say nothing about the order in the line.
    auto doc = nlohmann::ordered_json::parse(line.substr(0, line.size() - 1));
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> got;
    for (const auto& item : doc.items()) got.push_back(item.key());
    ASSERT_EQ(got, keys);

    const auto& hash = doc["info_hash"].get_ref<const std::string&>();
    ASSERT_EQ(hash.size(), 40u);
    ASSERT_TRUE(std::all_of(hash.begin(), hash.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    ASSERT_EQ(hash, info_hash_hex(t.info_hash));
    ASSERT_EQ(doc["name"].get<std::string>(), t.name);
    ASSERT_TRUE(doc["total_size"].is_number_unsigned());
    ASSERT_EQ(doc["total_size"].get<uint64_t>(), t.total_size);
    ASSERT_EQ(doc["category"].get<std::string>(), t.category);
    const auto& seen = doc["first_seen_at"].get_ref<const std::string&>();
    ASSERT_EQ(seen.back(), 'Z');
    ASSERT_EQ(parse_timestamp(seen), t.first_seen);
    for (const char* key : {"seeders", "leechers"}) {
      ASSERT_TRUE(doc[key].is_number_unsigned());
      // Read as 64 bits, so that a value too large for uint32_t is seen here instead of being
      // narrowed by the reads below.
      ASSERT_LE(doc[key].get<uint64_t>(), UINT32_MAX);
    }
    ASSERT_EQ(doc["seeders"].get<uint32_t>(), t.seeders);
    ASSERT_EQ(doc["leechers"].get<uint32_t>(), t.leechers);
  }
}

}  // namespace
}  // namespace qb
