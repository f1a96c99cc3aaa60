#include "api/crawler_metrics.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace qb::api {

namespace {

struct Counter {
  std::atomic<std::uint64_t> CrawlerStats::*field;
  std::string_view json_key;
  std::string_view metric;  // fixed names: the prefixes and suffixes differ from key to key
  bool gauge;
  std::string_view help;
};

constexpr std::array<Counter, 19> counters = {{
    {&CrawlerStats::dht_queries, "dht_queries", "dht_queries_total", false, "DHT queries sent."},
    {&CrawlerStats::dht_responses, "dht_responses", "dht_responses_total", false,
     "DHT responses and errors matched to a pending query."},
    {&CrawlerStats::dht_timeouts, "dht_timeouts", "dht_timeouts_total", false,
     "DHT queries that got no answer in time."},
    {&CrawlerStats::dht_nodes_known, "nodes_known", "dht_nodes_known", true, "Nodes in the DHT routing table."},
    {&CrawlerStats::samples_received, "samples_received", "dht_samples_received_total", false,
     "Valid sample_infohashes replies."},
    {&CrawlerStats::hashes_sampled, "hashes_sampled", "dht_hashes_sampled_total", false,
     "Info hashes received in samples."},
    {&CrawlerStats::hashes_unique, "hashes_unique", "dht_hashes_unique_total", false,
     "Sampled info hashes not seen recently."},
    {&CrawlerStats::hash_lookups, "hash_lookups", "dht_hash_lookups_total", false,
     "Info hashes whose peers were looked up."},
    {&CrawlerStats::source_queries, "source_queries", "dht_source_queries_total", false,
     "Peer lookups asked first of the sampling node."},
    {&CrawlerStats::source_peer_hits, "source_peer_hits", "dht_source_peer_hits_total", false,
     "Sampling nodes that returned peers."},
    {&CrawlerStats::fallback_lookups, "fallback_lookups", "dht_fallback_lookups_total", false,
     "Peer lookups that fell back to the iterative search."},
    {&CrawlerStats::peers_found, "peers_found", "dht_peers_found_total", false, "Peer addresses found by lookups."},
    {&CrawlerStats::discoveries_emitted, "discoveries_emitted", "dht_discoveries_emitted_total", false,
     "Discoveries queued for the metadata fetcher."},
    {&CrawlerStats::metadata_attempts, "metadata_attempts", "metadata_attempts_total", false,
     "Discoveries the metadata fetcher started to resolve."},
    {&CrawlerStats::metadata_peer_attempts, "metadata_peer_attempts", "metadata_peer_attempts_total", false,
     "Peers asked for metadata."},
    {&CrawlerStats::metadata_successes, "metadata_successes", "metadata_successes_total", false,
     "Info dictionaries fetched, verified and stored."},
    {&CrawlerStats::metadata_failures, "metadata_failures", "metadata_failures_total", false,
     "Metadata resolutions that failed."},
    {&CrawlerStats::torrents_indexed, "torrents_indexed", "torrents_indexed_total", false,
     "Torrents stored from the DHT."},
    {&CrawlerStats::queue_drops, "queue_drops", "queue_drops_total", false,
     "Discoveries dropped because the queue was full or closed."},
}};

std::uint64_t load(const CrawlerStats& stats, const Counter& counter) {
  return (stats.*counter.field).load(std::memory_order_relaxed);
}

}  // namespace

std::string write_crawler_stats_json(const CrawlerStats& stats) {
  std::string out;
  out.reserve(512);
  out += '{';
  for (const auto& counter : counters) {
    if (out.size() > 1) out += ',';
    fmt::format_to(std::back_inserter(out), "\"{}\":{}", counter.json_key, load(stats, counter));
  }
  out += '}';
  return out;
}

std::string write_metrics(const CrawlerStats& stats) {
  std::string out;
  out.reserve(4096);
  for (const auto& counter : counters) {
    fmt::format_to(std::back_inserter(out),
                   "# HELP quillbarrow_{0} {1}\n# TYPE quillbarrow_{0} {2}\nquillbarrow_{0} {3}\n", counter.metric,
                   counter.help, counter.gauge ? "gauge" : "counter", load(stats, counter));
  }
  return out;
}

}  // namespace qb::api
