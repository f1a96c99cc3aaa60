#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "dht/dht_node.hpp"

namespace qb {

using AddressSet = std::unordered_set<NetAddress, NetAddressHash>;

struct LookupTargets {
  std::vector<DhtNode> picked;
  std::vector<DhtNode> remaining;
};

// One pass in order: a routable candidate not yet queried is picked while fewer than `most` are picked (and its
// address joins `queried`); a candidate already queried is dropped; the rest stay, in order.
LookupTargets select_lookup_targets(std::vector<DhtNode> candidates, AddressSet& queried, std::size_t most);

// Stable sort by XOR distance of the id to the target, nearest first.
void sort_by_distance(std::vector<DhtNode>& nodes, const NodeId& target);

// Peer addresses in the order they were first found, without repeats.
class PeerSet {
 public:
  bool insert(const NetAddress& a);
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }
  std::vector<NetAddress> first(std::size_t n) const;

 private:
  AddressSet seen_;
  std::vector<NetAddress> order_;
};

}  // namespace qb
