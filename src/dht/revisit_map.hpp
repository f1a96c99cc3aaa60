#pragma once

#include <chrono>
#include <cstddef>
#include <queue>
#include <unordered_map>
#include <vector>

#include "common/net_address.hpp"

namespace qb {

// When each sampled node may be sampled again. Entries that have come due are pruned a bounded number at a time,
// oldest due first, from a min-heap beside the map, so no tick ever scans the whole map.
class RevisitMap {
 public:
  using clock = std::chrono::steady_clock;

  // True while the node's time lies after `now`.
  bool blocked(const NetAddress& addr, clock::time_point now) const;
  void set(const NetAddress& addr, clock::time_point when);
  // Removes up to `max_steps` heap entries that are due at `now`; each one either drops its map entry or was
  // superseded by a later set().
  void prune(clock::time_point now, std::size_t max_steps);

  std::size_t size() const { return map_.size(); }

 private:
  struct Due {
    clock::time_point when;
    NetAddress addr;
  };
  struct Later {
    bool operator()(const Due& a, const Due& b) const { return a.when > b.when; }
  };
  std::unordered_map<NetAddress, clock::time_point, NetAddressHash> map_;
  std::priority_queue<Due, std::vector<Due>, Later> heap_;
};

}  // namespace qb
