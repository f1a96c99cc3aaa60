#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "dht/dht_node.hpp"
#include "dht/revisit_map.hpp"

namespace qb {

inline constexpr std::size_t max_new_samples_per_tick = 8;
inline constexpr std::chrono::milliseconds shortest_crawl_tick{5};
inline constexpr std::chrono::seconds bootstrap_refresh_age{300};
inline constexpr std::chrono::seconds failed_node_pause{30};
// Due revisit entries pruned per tick: well above the at most 8 new entries a tick can cause.
inline constexpr std::size_t revisit_prune_steps = 256;

std::chrono::milliseconds crawl_tick_period(std::uint64_t crawl_interval_millis);

// New sample tasks a tick may start with `running` already running: 0 at the limit, else at most 8.
std::size_t crawl_tick_budget(std::uint64_t query_concurrency, std::size_t running);

// The nodes, in order, that are not in flight, not waiting for their revisit time, routable and of a family the
// socket reaches, up to `budget`.
std::vector<NetAddress> pick_sample_nodes(const std::vector<DhtNode>& closest, std::size_t budget,
                                          const std::unordered_set<NetAddress, NetAddressHash>& in_flight,
                                          const RevisitMap& revisit, RevisitMap::clock::time_point now,
                                          const AddressFamilies& reachable);

// When a node that answered sample_infohashes may be sampled again.
RevisitMap::clock::time_point sample_revisit_time(RevisitMap::clock::time_point now, std::uint32_t interval,
                                                  std::uint64_t sample_revisit_min_seconds);

// Seconds of the hash time to live: hours × 3600, saturating.
std::uint64_t seen_hash_ttl_seconds(std::uint64_t hours);

}  // namespace qb
