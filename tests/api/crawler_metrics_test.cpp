/*
 * Checks the two text forms of the crawler counters: a JSON object and the Prometheus text format.
 * The tests set counters through add and set_nodes_known, then compare what
 * write_crawler_stats_json and write_metrics render from the same CrawlerStats. Samples are looked
 * up by line position, so the order of the lines is pinned along with their names. The last test
 * hands the text to promtool and is skipped where that tool is not installed.
 */
#include "api/crawler_metrics.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qb::api {
namespace {

// getline drops the newline, and a final newline adds no empty element: "a\nb\n" gives two lines,
// and so does "a\nb". A missing last newline therefore has to be checked on the text itself.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Comparing the full output pins each name and its place. The node count is the one sample without
// the _total suffix, being a gauge that can fall and not a running total.
TEST(CrawlerMetrics, FreshCountersRenderNineteenZeros) {
  CrawlerStats stats;
  EXPECT_EQ(write_crawler_stats_json(stats),
            "{\"dht_queries\":0,\"dht_responses\":0,\"dht_timeouts\":0,\"nodes_known\":0,\"samples_received\":0,"
            "\"hashes_sampled\":0,\"hashes_unique\":0,\"hash_lookups\":0,\"source_queries\":0,\"source_peer_hits\":0,"
            "\"fallback_lookups\":0,\"peers_found\":0,\"discoveries_emitted\":0,\"metadata_attempts\":0,"
            "\"metadata_peer_attempts\":0,\"metadata_successes\":0,\"metadata_failures\":0,\"torrents_indexed\":0,"
            "\"queue_drops\":0}");
  // The whole text: nineteen sample lines, each ending in a newline, and nothing else.
  std::string text = write_metrics(stats);
  ASSERT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
  EXPECT_EQ(lines_of(text), (std::vector<std::string>{
                                "quillbarrow_dht_queries_total 0",
                                "quillbarrow_dht_responses_total 0",
                                "quillbarrow_dht_timeouts_total 0",
                                "quillbarrow_dht_nodes_known 0",
                                "quillbarrow_dht_samples_received_total 0",
                                "quillbarrow_dht_hashes_sampled_total 0",
                                "quillbarrow_dht_hashes_unique_total 0",
                                "quillbarrow_dht_hash_lookups_total 0",
                                "quillbarrow_dht_source_queries_total 0",
                                "quillbarrow_dht_source_peer_hits_total 0",
                                "quillbarrow_dht_fallback_lookups_total 0",
                                "quillbarrow_dht_peers_found_total 0",
                                "quillbarrow_dht_discoveries_emitted_total 0",
                                "quillbarrow_metadata_attempts_total 0",
                                "quillbarrow_metadata_peer_attempts_total 0",
                                "quillbarrow_metadata_successes_total 0",
                                "quillbarrow_metadata_failures_total 0",
                                "quillbarrow_torrents_indexed_total 0",
                                "quillbarrow_queue_drops_total 0",
                            }));
}

TEST(CrawlerMetrics, EachFieldLandsUnderItsOwnNames) {
  CrawlerStats stats;
  CrawlerStats::add(stats.dht_queries, 7);
  stats.set_nodes_known(12);
  stats.set_nodes_known(5);  // a gauge is stored, so it can fall
  // Without an amount, add counts one.
  CrawlerStats::add(stats.samples_received);
  CrawlerStats::add(stats.metadata_attempts, 3);
  CrawlerStats::add(stats.queue_drops, UINT64_MAX);
  CrawlerStats::add(stats.torrents_indexed, UINT64_MAX);
  // Unsigned addition is modulo 2^64: UINT64_MAX plus 1 is 0, plus 2 is 1, so both texts must show
  // 1.
  CrawlerStats::add(stats.torrents_indexed, 2);  // wraps

  std::string json = write_crawler_stats_json(stats);
  // The comma after the number is part of the search, so 7 cannot match the start of 70.
  // queue_drops is the last member and is followed by the closing brace instead.
  EXPECT_NE(json.find("\"dht_queries\":7,"), std::string::npos);
  EXPECT_NE(json.find("\"nodes_known\":5,"), std::string::npos);
  EXPECT_NE(json.find("\"samples_received\":1,"), std::string::npos);
  EXPECT_NE(json.find("\"metadata_attempts\":3,"), std::string::npos);
  EXPECT_NE(json.find("\"torrents_indexed\":1,"), std::string::npos);
  EXPECT_NE(json.find("\"queue_drops\":18446744073709551615}"), std::string::npos);

  auto samples = lines_of(write_metrics(stats));
  // Stops the test on a wrong count, since the indexing below would otherwise read past the end of
  // the vector.
  ASSERT_EQ(samples.size(), 19u);
  EXPECT_EQ(samples[0], "quillbarrow_dht_queries_total 7");
  EXPECT_EQ(samples[3], "quillbarrow_dht_nodes_known 5");
  EXPECT_EQ(samples[4], "quillbarrow_dht_samples_received_total 1");
  EXPECT_EQ(samples[13], "quillbarrow_metadata_attempts_total 3");
  EXPECT_EQ(samples[17], "quillbarrow_torrents_indexed_total 1");
  EXPECT_EQ(samples[18], "quillbarrow_queue_drops_total 18446744073709551615");
}

TEST(CrawlerMetrics, EveryLineIsOneBareSample) {
  // No comment lines, labels or timestamps: each line is the prefixed name, one space and a decimal value.
  CrawlerStats stats;
  CrawlerStats::add(stats.dht_responses, 42);
  stats.set_nodes_known(1000);
  CrawlerStats::add(stats.queue_drops, 3);
  // regex_match must cover the whole line, so a label, a trailing timestamp or a second space
  // makes it fail.
  const std::regex sample("quillbarrow_[a-z_]+ [0-9]+");
  auto lines = lines_of(write_metrics(stats));
  ASSERT_EQ(lines.size(), 19u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, sample)) << line;
}

TEST(CrawlerMetrics, PromtoolAcceptsTheText) {
  const char* promtool = "/usr/bin/promtool";
  if (!std::filesystem::exists(promtool)) GTEST_SKIP() << "promtool is not installed";
  CrawlerStats stats;
  CrawlerStats::add(stats.dht_responses, 42);
  stats.set_nodes_known(1000);
  // The process id keeps test processes running at the same time from sharing one file.
  auto path = std::filesystem::temp_directory_path() / ("qb-metrics-" + std::to_string(::getpid()) + ".txt");
  {
    // The inner scope closes the stream, which flushes the text to disk before promtool reads the
    // file.
    std::ofstream out(path);
    out << write_metrics(stats);
  }
  // popen captures only standard output, so standard error is redirected into it to collect
  // remarks from both.
  std::string command = std::string(promtool) + " check metrics < " + path.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Called once the output has been read to its end. pclose waits for the command and returns a
  // wait status, not a plain exit code, hence the WIFEXITED and WEXITSTATUS macros.
  int status = ::pclose(pipe);
  std::filesystem::remove(path);
  // The text parses (a parse error exits 1). Without HELP lines the linter's only remark is the missing help
  // text, which the format makes optional and which it reports with status 3.
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << WEXITSTATUS(status) << output;
  auto remarks = lines_of(output);
  // One remark per sample is expected. Any other complaint would change the count or lack the
  // ending checked in the loop.
  EXPECT_EQ(remarks.size(), 19u) << output;
  for (const auto& remark : remarks) EXPECT_TRUE(remark.ends_with(" no help text")) << remark;
}

}  // namespace
}  // namespace qb::api
