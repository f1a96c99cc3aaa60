#pragma once

#include <atomic>
#include <cstdint>

namespace qb {

// Counters of the DHT crawler and the metadata fetcher, shared by their tasks and the HTTP handlers.
// Writers add (or, for the gauge, store) with one relaxed atomic operation; readers load each field on its
// own, so a rendering is not one consistent snapshot. Counters wrap at 2^64.
struct CrawlerStats {
  std::atomic<std::uint64_t> dht_queries{0};
  std::atomic<std::uint64_t> dht_responses{0};
  std::atomic<std::uint64_t> dht_timeouts{0};
  std::atomic<std::uint64_t> dht_nodes_known{0};  // gauge: the routing table's node count
  std::atomic<std::uint64_t> samples_received{0};
  std::atomic<std::uint64_t> hashes_sampled{0};
  std::atomic<std::uint64_t> hashes_unique{0};
  std::atomic<std::uint64_t> hash_lookups{0};
  std::atomic<std::uint64_t> source_queries{0};
  std::atomic<std::uint64_t> source_peer_hits{0};
  std::atomic<std::uint64_t> fallback_lookups{0};
  std::atomic<std::uint64_t> peers_found{0};
  std::atomic<std::uint64_t> discoveries_emitted{0};
  std::atomic<std::uint64_t> metadata_attempts{0};
  std::atomic<std::uint64_t> metadata_peer_attempts{0};
  std::atomic<std::uint64_t> metadata_successes{0};
  std::atomic<std::uint64_t> metadata_failures{0};
  std::atomic<std::uint64_t> torrents_indexed{0};
  std::atomic<std::uint64_t> queue_drops{0};

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  void set_nodes_known(std::uint64_t n) { dht_nodes_known.store(n, std::memory_order_relaxed); }
};

}  // namespace qb
