/*
 * Splits lookup candidates into nodes to query now and nodes left over, orders nodes by distance
 * to a target, and gathers distinct peers in order of arrival.
 */
#include "dht/lookup_targets.hpp"

#include <algorithm>

#include "dht/routable.hpp"

namespace qb {

LookupTargets select_lookup_targets(std::vector<DhtNode> candidates, AddressSet& queried, std::size_t most) {
  LookupTargets out;
  for (DhtNode& n : candidates) {
    bool known = queried.count(n.addr) > 0;
    // With most = 2 and three new routable nodes, two are picked and the third remains. Unroutable
    // nodes also remain, without entering queried; known ones are dropped.
    if (out.picked.size() < most && !known && is_routable_node(n.addr)) {
      queried.insert(n.addr);
      out.picked.push_back(std::move(n));
    } else if (!known) {
      out.remaining.push_back(std::move(n));
    }
  }
  return out;
}

void sort_by_distance(std::vector<DhtNode>& nodes, const NodeId& target) {
  std::stable_sort(nodes.begin(), nodes.end(), [&](const DhtNode& a, const DhtNode& b) {
    return xor_distance(a.id, target) < xor_distance(b.id, target);
  });
}

bool PeerSet::insert(const NetAddress& a) {
  if (!seen_.insert(a).second) return false;
  order_.push_back(a);
  return true;
}

std::vector<NetAddress> PeerSet::first(std::size_t n) const {
  return {order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(std::min(n, order_.size()))};
}

}  // namespace qb
