/*
 * Holds the decisions of a crawl tick as functions without state of their own: how often to tick,
 * how many samples to start, which nodes to ask and when to ask them again. The crawler passes in
 * its sets and the current time.
 */
#include "dht/crawl_tick.hpp"

#include <algorithm>
#include <limits>

#include "dht/routable.hpp"

namespace qb {

// The lower bound keeps a setting of 0 from making the crawler spin; it ticks every 5 ms instead.
std::chrono::milliseconds crawl_tick_period(std::uint64_t crawl_interval_millis) {
  // Any period up to 2^62 ms is far beyond a useful tick; the cap only keeps the duration representable.
  std::uint64_t ms =
      std::clamp<std::uint64_t>(crawl_interval_millis, shortest_crawl_tick.count(), std::uint64_t{1} << 40);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::size_t crawl_tick_budget(std::uint64_t query_concurrency, std::size_t running) {
  // Guards the unsigned subtraction below. With a limit of 20, 15 running tasks leave 5 and 3
  // running tasks leave 17, cut to 8.
  if (query_concurrency <= running) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(query_concurrency - running, max_new_samples_per_tick));
}

std::vector<NetAddress> pick_sample_nodes(const std::vector<DhtNode>& closest, std::size_t budget,
                                          const std::unordered_set<NetAddress, NetAddressHash>& in_flight,
                                          const RevisitMap& revisit, RevisitMap::clock::time_point now,
                                          const AddressFamilies& reachable) {
  std::vector<NetAddress> picked;
  // Skipped nodes use up no budget, so the search goes on down the list until enough are found.
  for (const DhtNode& n : closest) {
    if (picked.size() >= budget) break;
    if (in_flight.count(n.addr) || revisit.blocked(n.addr, now) || !is_routable_node(n.addr) ||
        !reachable.reaches(n.addr))
      continue;
    // The table may hold two ids at one address: sample the address once.
    if (std::find(picked.begin(), picked.end(), n.addr) != picked.end()) continue;
    picked.push_back(n.addr);
  }
  return picked;
}

RevisitMap::clock::time_point sample_revisit_time(RevisitMap::clock::time_point now, std::uint32_t interval,
                                                  std::uint64_t sample_revisit_min_seconds) {
  // The longer wait wins: an interval of 60 with a minimum of 300 gives 300.
  std::uint64_t seconds = std::max<std::uint64_t>(interval, sample_revisit_min_seconds);
  return now +
         std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::uint64_t{1} << 40)));
}

std::uint64_t seen_hash_ttl_seconds(std::uint64_t hours) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Tested by division, because the product itself could wrap to a short time.
  return hours > max / 3600 ? max : hours * 3600;
}

}  // namespace qb
