/*
 * Renders the crawler's counters as JSON or as metrics text. One table ties each CrawlerStats
 * field to its two output names, and both writers walk it from top to bottom, so a row added there
 * shows up in both. Values are loaded one after another, so output written while the counters move
 * is not a snapshot of a single moment.
 */
#include "api/crawler_metrics.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace qb::api {

namespace {

struct Counter {
  // A pointer to member: it says which field to read, and load() applies it to the CrawlerStats it
  // is given.
  std::atomic<std::uint64_t> CrawlerStats::*field;
  std::string_view json_key;
  std::string_view metric;  // fixed names: the prefixes and suffixes differ from key to key
};

// The size must match the rows: one row too many does not compile, while one too few leaves an
// entry with a null member pointer, which load() must not follow.
constexpr std::array<Counter, 19> counters = {{
    {&CrawlerStats::dht_queries, "dht_queries", "dht_queries_total"},
    {&CrawlerStats::dht_responses, "dht_responses", "dht_responses_total"},
    {&CrawlerStats::dht_timeouts, "dht_timeouts", "dht_timeouts_total"},
    {&CrawlerStats::dht_nodes_known, "nodes_known", "dht_nodes_known"},
    {&CrawlerStats::samples_received, "samples_received", "dht_samples_received_total"},
    {&CrawlerStats::hashes_sampled, "hashes_sampled", "dht_hashes_sampled_total"},
    {&CrawlerStats::hashes_unique, "hashes_unique", "dht_hashes_unique_total"},
    {&CrawlerStats::hash_lookups, "hash_lookups", "dht_hash_lookups_total"},
    {&CrawlerStats::source_queries, "source_queries", "dht_source_queries_total"},
    {&CrawlerStats::source_peer_hits, "source_peer_hits", "dht_source_peer_hits_total"},
    {&CrawlerStats::fallback_lookups, "fallback_lookups", "dht_fallback_lookups_total"},
    {&CrawlerStats::peers_found, "peers_found", "dht_peers_found_total"},
    {&CrawlerStats::discoveries_emitted, "discoveries_emitted", "dht_discoveries_emitted_total"},
    {&CrawlerStats::metadata_attempts, "metadata_attempts", "metadata_attempts_total"},
    {&CrawlerStats::metadata_peer_attempts, "metadata_peer_attempts", "metadata_peer_attempts_total"},
    {&CrawlerStats::metadata_successes, "metadata_successes", "metadata_successes_total"},
    {&CrawlerStats::metadata_failures, "metadata_failures", "metadata_failures_total"},
    {&CrawlerStats::torrents_indexed, "torrents_indexed", "torrents_indexed_total"},
    {&CrawlerStats::queue_drops, "queue_drops", "queue_drops_total"},
}};

std::uint64_t load(const CrawlerStats& stats, const Counter& counter) {
  // Relaxed order is enough because each value is reported by itself and orders no other memory
  // access.
  return (stats.*counter.field).load(std::memory_order_relaxed);
}

}  // namespace

std::string write_crawler_stats_json(const CrawlerStats& stats) {
  std::string out;
  out.reserve(512);
  out += '{';
  for (const auto& counter : counters) {
    // The size is 1 while only the opening brace is written, so the first entry gets no comma.
    if (out.size() > 1) out += ',';
    fmt::format_to(std::back_inserter(out), "\"{}\":{}", counter.json_key, load(stats, counter));
  }
  out += '}';
  return out;
}

std::string write_metrics(const CrawlerStats& stats) {
  std::string out;
  out.reserve(1024);
  for (const auto& counter : counters)
    fmt::format_to(std::back_inserter(out), "quillbarrow_{} {}\n", counter.metric, load(stats, counter));
  return out;
}

}  // namespace qb::api
