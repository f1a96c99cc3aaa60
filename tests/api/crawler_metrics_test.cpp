#include "api/crawler_metrics.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qb::api {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The sample lines only, without HELP and TYPE.
std::vector<std::string> samples_of(const std::string& text) {
  std::vector<std::string> samples;
  for (auto& line : lines_of(text))
    if (!line.starts_with("#")) samples.push_back(line);
  return samples;
}

TEST(CrawlerMetrics, FreshCountersRenderNineteenZeros) {
  CrawlerStats stats;
  EXPECT_EQ(write_crawler_stats_json(stats),
            "{\"dht_queries\":0,\"dht_responses\":0,\"dht_timeouts\":0,\"nodes_known\":0,\"samples_received\":0,"
            "\"hashes_sampled\":0,\"hashes_unique\":0,\"hash_lookups\":0,\"source_queries\":0,\"source_peer_hits\":0,"
            "\"fallback_lookups\":0,\"peers_found\":0,\"discoveries_emitted\":0,\"metadata_attempts\":0,"
            "\"metadata_peer_attempts\":0,\"metadata_successes\":0,\"metadata_failures\":0,\"torrents_indexed\":0,"
            "\"queue_drops\":0}");
  std::string text = write_metrics(stats);
  ASSERT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(samples_of(text), (std::vector<std::string>{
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
  CrawlerStats::add(stats.samples_received);
  CrawlerStats::add(stats.metadata_attempts, 3);
  CrawlerStats::add(stats.queue_drops, UINT64_MAX);
  CrawlerStats::add(stats.torrents_indexed, UINT64_MAX);
  CrawlerStats::add(stats.torrents_indexed, 2);  // wraps

  std::string json = write_crawler_stats_json(stats);
  EXPECT_NE(json.find("\"dht_queries\":7,"), std::string::npos);
  EXPECT_NE(json.find("\"nodes_known\":5,"), std::string::npos);
  EXPECT_NE(json.find("\"samples_received\":1,"), std::string::npos);
  EXPECT_NE(json.find("\"metadata_attempts\":3,"), std::string::npos);
  EXPECT_NE(json.find("\"torrents_indexed\":1,"), std::string::npos);
  EXPECT_NE(json.find("\"queue_drops\":18446744073709551615}"), std::string::npos);

  auto samples = samples_of(write_metrics(stats));
  ASSERT_EQ(samples.size(), 19u);
  EXPECT_EQ(samples[0], "quillbarrow_dht_queries_total 7");
  EXPECT_EQ(samples[3], "quillbarrow_dht_nodes_known 5");
  EXPECT_EQ(samples[4], "quillbarrow_dht_samples_received_total 1");
  EXPECT_EQ(samples[13], "quillbarrow_metadata_attempts_total 3");
  EXPECT_EQ(samples[17], "quillbarrow_torrents_indexed_total 1");
  EXPECT_EQ(samples[18], "quillbarrow_queue_drops_total 18446744073709551615");
}

TEST(CrawlerMetrics, HelpAndTypePrecedeEachSample) {
  CrawlerStats stats;
  auto lines = lines_of(write_metrics(stats));
  ASSERT_EQ(lines.size(), 57u);
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    std::string name = lines[i + 2].substr(0, lines[i + 2].find(' '));
    EXPECT_TRUE(lines[i].starts_with("# HELP " + name + " ")) << lines[i];
    std::string type = name == "quillbarrow_dht_nodes_known" ? "gauge" : "counter";
    EXPECT_EQ(lines[i + 1], "# TYPE " + name + " " + type);
  }
}

TEST(CrawlerMetrics, PromtoolAcceptsTheText) {
  const char* promtool = "/usr/bin/promtool";
  if (!std::filesystem::exists(promtool)) GTEST_SKIP() << "promtool is not installed";
  CrawlerStats stats;
  CrawlerStats::add(stats.dht_responses, 42);
  stats.set_nodes_known(1000);
  auto path = std::filesystem::temp_directory_path() / ("qb-metrics-" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(path);
    out << write_metrics(stats);
  }
  std::string command = std::string(promtool) + " check metrics < " + path.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace qb::api
