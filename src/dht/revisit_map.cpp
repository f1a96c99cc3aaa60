/*
 * Remembers until when an address is blocked and forgets expired entries in small steps.
 */
#include "dht/revisit_map.hpp"

namespace qb {

bool RevisitMap::blocked(const NetAddress& addr, clock::time_point now) const {
  auto it = map_.find(addr);
  return it != map_.end() && it->second > now;
}

void RevisitMap::set(const NetAddress& addr, clock::time_point when) {
  map_[addr] = when;
  heap_.push(Due{when, addr});
}

void RevisitMap::prune(clock::time_point now, std::size_t max_steps) {
  for (std::size_t i = 0; i < max_steps && !heap_.empty() && heap_.top().when <= now; ++i) {
    const Due& due = heap_.top();
    auto it = map_.find(due.addr);
    // An older heap entry no longer matches the map's time, so a later set() survives it.
    if (it != map_.end() && it->second == due.when) map_.erase(it);
    heap_.pop();
  }
}

}  // namespace qb
