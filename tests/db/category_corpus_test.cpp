#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/corpus.hpp"
#include "db/category.hpp"
#include "db/classifier.hpp"

namespace qb {
namespace {

// The benchmark corpus builds every record to land in a chosen category by the classifier's rules; the
// search and upsert figures are only meaningful when the classifier agrees with it.
TEST(CorpusCategory, ClassifierAgreesWithTheIntendedCategory) {
  constexpr std::uint64_t seed = 1;
  constexpr std::uint64_t records = 10000;
  std::map<std::string, std::size_t> mismatches;  // "intended -> classified"
  std::vector<std::string> examples;
  std::set<Category> seen;
  for (std::uint64_t index = 0; index < records; ++index) {
    const CorpusTorrent torrent = generate_torrent(seed, index);
    std::vector<FileRecord> files;
    files.reserve(torrent.files.size());
    for (const auto& file : torrent.files) files.push_back(FileRecord{file.path, file.size});

    const Category classified = classify_torrent(torrent.name, files);
    seen.insert(classified);
    if (category_name(classified) == torrent.category) continue;
    ++mismatches[std::string(torrent.category) + " -> " + std::string(category_name(classified))];
    if (examples.size() < 10) {
      examples.push_back(std::to_string(index) + ": " + torrent.name + " (" + std::to_string(files.size()) + " files)");
    }
  }
  std::string report;
  for (const auto& [pair, count] : mismatches) report += pair + ": " + std::to_string(count) + "\n";
  for (const auto& example : examples) report += example + "\n";
  EXPECT_TRUE(mismatches.empty()) << report;
  // Every category is reached, so each branch of the classifier met the corpus.
  EXPECT_EQ(seen.size(), all_categories.size());
}

}  // namespace
}  // namespace qb
