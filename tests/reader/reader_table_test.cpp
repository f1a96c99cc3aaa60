#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "embed/siphash13.hpp"
#include "preview/reader/reader_assets.hpp"

namespace qb::test {
namespace {

// The tag the build must have given these bytes: the quoted SipHash-1-3 (the generator's shared header).
std::string tag_of(std::string_view bytes) { return "\"" + embed::siphash13_hex(bytes) + "\""; }

TEST(ReaderTable, ReferenceSipHashMatchesKnownValues) {
  // Values of Python 3.11's bytes hash with PYTHONHASHSEED=0, which is SipHash-1-3 with both keys zero.
  EXPECT_EQ(tag_of("a"), "\"407448d2b89b1813\"");
  EXPECT_EQ(tag_of("abcdefg"), "\"6db12aae9070f506\"");
  EXPECT_EQ(tag_of("abcdefgh"), "\"3f7b849c0b8e35ea\"");
  EXPECT_EQ(tag_of("hello world, sip"), "\"7fc0b9d0d55312c4\"");
  EXPECT_EQ(tag_of("The quick brown fox jumps over the lazy dog"), "\"8df676d3d00c451e\"");
}

TEST(ReaderTable, EveryTagIsTheSipHashOfTheServedBytes) {
  auto table = preview::reader_asset_table();
  ASSERT_FALSE(table.empty());
  for (const auto& file : table) {
    SCOPED_TRACE(std::string(file.path));
    std::string_view bytes(reinterpret_cast<const char*>(file.bytes), file.size);
    ASSERT_EQ(file.etag.size(), 18u);
    EXPECT_EQ(file.etag, tag_of(bytes));
    auto found = preview::reader_asset(file.path);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bytes.data(), bytes.data());  // served in place, not copied
    EXPECT_EQ(found->bytes.size(), bytes.size());
    EXPECT_EQ(found->etag, file.etag);
  }
}

TEST(ReaderTable, SortedWithoutDuplicatesAndEqualBytesShareTheirTag) {
  auto table = preview::reader_asset_table();
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  auto butterchurn = preview::reader_asset("vendor/milkdrop/LICENSE.butterchurn");
  auto presets = preview::reader_asset("vendor/milkdrop/LICENSE.presets");
  ASSERT_TRUE(butterchurn && presets);
  EXPECT_EQ(butterchurn->bytes, presets->bytes);
  EXPECT_EQ(butterchurn->etag, presets->etag);
}

// The checked-in listing of the table's paths: every third-party path must be in the table, and every own path
// whose file exists; nothing else may be.
struct Listing {
  std::set<std::string> vendor, own;
};

Listing read_listing() {
  Listing listing;
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/src/preview/reader/reader_asset_paths.txt");
  EXPECT_TRUE(in) << "listing missing";
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("vendor "))
      listing.vendor.insert(line.substr(7));
    else if (line.starts_with("own "))
      listing.own.insert(line.substr(4));
    else
      ADD_FAILURE() << "bad listing line: " << line;
  }
  return listing;
}

TEST(ReaderTable, HoldsExactlyTheListedFiles) {
  Listing listing = read_listing();
  const std::filesystem::path own_dir = std::string(QB_SOURCE_DIR) + "/assets/reader";
  std::set<std::string> expected = listing.vendor;
  for (const auto& p : listing.own) {
    if (std::filesystem::exists(own_dir / p)) expected.insert(p);
  }
  std::set<std::string> actual;
  for (const auto& file : preview::reader_asset_table()) actual.emplace(file.path);
  EXPECT_EQ(actual, expected);
}

TEST(ReaderTable, ListingHasTheFolderCountsOfTheServedSet) {
  Listing listing = read_listing();
  std::map<std::string, int> per_folder;
  for (const auto* set : {&listing.vendor, &listing.own}) {
    for (const auto& p : *set) {
      std::string folder = p.starts_with("vendor/")           ? p.substr(0, p.find('/', 7) + 1)
                           : p.find('/') == std::string::npos ? std::string()
                                                              : p.substr(0, p.find('/') + 1);
      ++per_folder[folder];
    }
  }
  // Foliate's pdf.js is not published in the package we ship, so its folder has 24 files, not 25.
  const std::map<std::string, int> expected{
      {"", 19},
      {"djvu/", 3},
      {"vendor/pdfjs/", 201},
      {"vendor/foliate/", 24},
      {"vendor/djvu/", 42},
      {"vendor/libarchive/", 6},
      {"vendor/mammoth/", 2},
      {"vendor/markdown/", 2},
      {"vendor/rtf/", 5},
      {"vendor/milkdrop/", 6},
      {"vendor/fonts/", 18},
  };
  EXPECT_EQ(per_folder, expected);
  int own = static_cast<int>(listing.own.size());
  EXPECT_EQ(own, 19 + 3 + 1 + 2);  // pages and modules, the DjVu bridge and decoder, catalog notes and font notes
}

TEST(ReaderTable, LookupIsExact) {
  ASSERT_TRUE(preview::reader_asset("vendor/pdfjs/LICENSE"));
  using namespace std::string_view_literals;
  for (std::string_view miss : std::initializer_list<std::string_view>{
           ""sv, "/vendor/pdfjs/LICENSE", "./vendor/pdfjs/LICENSE", "vendor/pdfjs/./LICENSE", "vendor//pdfjs/LICENSE",
           "vendor/pdfjs/../pdfjs/LICENSE", "vendor/pdfjs/license", "VENDOR/pdfjs/LICENSE", "vendor/pdfjs/LICENSE/",
           "vendor/pdfjs/LICENSE ", "vendor/pdfjs", "vendor/pdfjs/", "vendor/", "Index.html", "index.htm",
           "vendor%2Fpdfjs%2FLICENSE", "vendor/pdfjs/LICENSE\0"sv}) {
    EXPECT_FALSE(preview::reader_asset(miss)) << miss;
  }
}

}  // namespace
}  // namespace qb::test
