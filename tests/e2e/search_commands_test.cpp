// build-search-index and benchmark-search through the real executable.

#include <fstream>
#include <iterator>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace qb {
namespace {

using test::in_dir;
using test::run_process;
using test::TempDir;

// Binary mode keeps the bytes as they are on disk, so the result can be compared with captured
// output. A file that can't be opened gives an empty string, not an error, so callers check for
// that.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A small database with the words the benchmark's built-in queries look for.
void fill(const TempDir& dir) {
  // Paired by index with the categories below. The names go into JSON unescaped, so an apostrophe
  // is fine but a double quote or backslash would break the line.
  const char* names[] = {"Ubuntu 22.04 Desktop",    "ubuntu linux server",  "Tulip Garden 1080p",
                         "tulip.fields.1080p.x264", "The Devil's Advocate", "It's a Wonderful Life",
                         "A Beautiful Mind 1080p",  "Stone Bridge Live",    "Linux Kernel Sources",
                         "Tulips XXX collection",   "Caf\u00e9 Tulip",      "Tulip Tulip"};
  // Both arrays need 12 entries to match the loop bound, and the build report test expects exactly
  // 12 documents.
  const char* categories[] = {"software", "software", "video",    "video", "video", "video",
                              "video",    "music",    "software", "xxx",   "music", "xxx"};
  std::string lines;
  for (int i = 0; i < 12; ++i) {
    // The values cycle at different lengths, so rows share some sort keys but never a hash. For i
    // = 7: hash ending in 08, size 3000, day 03, 1 seeder, 1 leecher.
    lines += fmt::format(
        R"({{"info_hash":"{:040x}","name":"{}","total_size":{},"category":"{}","first_seen_at":"2024-05-0{}T12:00:00Z","seeders":{},"leechers":{}}})",
        i + 1, names[i], 1000 * (i % 4), categories[i], 1 + i % 5, i % 3, i % 2);
    lines += "\n";
  }
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the import reads the file.
  std::ofstream(dir / "s.ndjson") << lines;
  auto imported = run_process({QB_EXECUTABLE, "import-summaries", "--path", "s.ndjson"}, in_dir(dir));
  // A failed assertion returns from this helper only; the calling test carries on.
  ASSERT_EQ(imported.status, 0) << imported.err;
}

TEST(SearchCommands, BuildSearchIndexPrintsItsReportAndWritesTheStore) {
  TempDir dir;
  fill(dir);
  auto built = run_process({QB_EXECUTABLE, "build-search-index"}, in_dir(dir));
  ASSERT_EQ(built.status, 0) << built.err;
  // Matches the whole output, so key order, indentation and the final newline are fixed. Only
  // values that vary are left open, and the one group captures index_bytes.
  std::regex doc(
      R"(\{\n  "documents": 12,\n  "terms": \d+,\n  "revision": 0,\n  "build_seconds": [0-9.e-]+,\n  "index_bytes": (\d+),\n  "estimated_memory_bytes": \d+\n\}\n)");
  // The matches point into built.out, which must stay alive and unchanged while they are read.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(built.out, m, doc)) << built.out;
  // Without --path the store lands beside the database, and the reported size must equal the
  // file's real size.
  EXPECT_EQ(std::stoull(m[1]), std::filesystem::file_size(dir / "data/quillbarrow.db.search"));

  auto onto_db = run_process({QB_EXECUTABLE, "build-search-index", "--path", "data/quillbarrow.db-wal"}, in_dir(dir));
  EXPECT_EQ(onto_db.status, 1);
  EXPECT_EQ(onto_db.err, "Error: search output must differ from SQLite database and WAL/SHM paths\n");
}

TEST(SearchCommands, BenchmarkOneRoundReports23MeasurementsWithoutMismatch) {
  TempDir dir;
  fill(dir);
  auto bench = run_process(
      {QB_EXECUTABLE, "benchmark-search", "--rounds", "1", "--output", "report.json", "--index-output", "bench.search"},
      in_dir(dir));
  ASSERT_EQ(bench.status, 0) << bench.err << bench.out;
  const std::string file = read_all(dir / "report.json");
  ASSERT_FALSE(file.empty());
  // Guards the unsigned subtraction below, which would wrap around if the output were shorter than
  // the report plus its newline. Only the tail is compared, so other output may come before it.
  ASSERT_GE(bench.out.size(), file.size() + 1);
  EXPECT_EQ(bench.out.substr(bench.out.size() - file.size() - 1), file + "\n");
  std::size_t measurements = 0;
  for (auto at = file.find("\"native_seconds\""); at != std::string::npos; at = file.find("\"native_seconds\"", at + 1))
    ++measurements;
  EXPECT_EQ(measurements, 23u);
  // Zero mismatches would also hold if nothing had been compared, so the same match requires 23
  // completed comparisons and no timeouts.
  EXPECT_NE(file.find("\"mismatches\": 0,\n  \"completed_comparisons\": 23,\n  \"sqlite_timeouts\": 0,"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("\"equivalent\": false"), std::string::npos);
  // Offset 25 lies beyond the 12 imported rows, so a page past the end is among the measured
  // queries.
  EXPECT_NE(file.find("\"q\": \"Tulip\",\n      \"category\": \"xxx\",\n      \"sort\": \"leechers\",\n      "
                      "\"offset\": 25,\n      \"round\": 0,"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "bench.search"));

  // The untracked store it saved is accepted again only for the same frozen source.
  auto reuse = run_process(
      {QB_EXECUTABLE, "benchmark-search", "--rounds", "1", "--output", "again.json", "--index-input", "bench.search"},
      in_dir(dir));
  EXPECT_EQ(reuse.status, 1);
  EXPECT_EQ(reuse.err,
            "Error: untracked cache reuse requires --immutable-source and the same frozen SQLite snapshot\n");
  // Differs from the refused run only by --immutable-source, so the flag alone decides the
  // outcome.
  auto frozen = run_process({QB_EXECUTABLE, "benchmark-search", "--rounds", "1", "--output", "again.json",
                             "--index-input", "bench.search", "--immutable-source"},
                            in_dir(dir));
  EXPECT_EQ(frozen.status, 0) << frozen.err;
}

TEST(SearchCommands, BenchmarkRefusals) {
  TempDir dir;
  fill(dir);
  struct Case {
    // Must not be empty: the first entry also labels failures.
    std::vector<std::string> args;
    std::string err;
  };
  // 0 and 21 sit just outside the two ends of the accepted range.
  const Case cases[] = {
      {{"--rounds", "0"}, "Error: benchmark rounds must be 1..=20\n"},
      {{"--rounds", "21"}, "Error: benchmark rounds must be 1..=20\n"},
      {{"--sqlite-timeout-millis", "0"}, "Error: SQLite benchmark timeout must be nonzero\n"},
      {{"--index-output", "data/quillbarrow.db"},
       "Error: search output must differ from SQLite database and WAL/SHM paths\n"},
      {{"--snapshot-database", "data/quillbarrow.db-shm"},
       "Error: search output must differ from SQLite database and WAL/SHM paths\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{QB_EXECUTABLE, "benchmark-search", "--output", "r.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_process(args, in_dir(dir));
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // Kept out of the loop because every case there already passes its own --output.
  auto onto_db = run_process({QB_EXECUTABLE, "benchmark-search", "--output", "data/quillbarrow.db"}, in_dir(dir));
  EXPECT_EQ(onto_db.err, "Error: search output must differ from SQLite database and WAL/SHM paths\n");
}

}  // namespace
}  // namespace qb
