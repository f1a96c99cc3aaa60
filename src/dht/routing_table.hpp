#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include "dht/dht_node.hpp"

namespace qb {

// A BEP 5 routing table of 160 buckets, bucket i holding nodes whose id first differs from ours at bit i.
// Not locked: the DHT side keeps one behind a mutex.
class RoutingTable {
 public:
  static constexpr std::size_t bucket_count = 160;
  static constexpr std::size_t default_bucket_size = 8;

  explicit RoutingTable(const NodeId& own_id, std::size_t bucket_size = default_bucket_size);

  const NodeId& own_id() const { return own_id_; }

  // A known id seen again at its address becomes the bucket's most recent node; a known id at another address is
  // ignored, so a forged sender cannot move a node. A new node takes a free slot, or else the place of the bucket's
  // least recently seen node: a crawler gains more from fresh contacts than from old ones it never pings.
  // Answers whether the node is in the table afterwards. Our own id is never stored.
  bool insert(const DhtNode& node);

  // Up to n nodes nearest to target by XOR distance, nearest first.
  std::vector<DhtNode> closest(const NodeId& target, std::size_t n) const;

  std::size_t node_count() const;
  std::array<std::size_t, bucket_count> bucket_sizes() const;

  // Bucket of an id other than ours: the index of the first bit where it differs from own_id.
  static std::size_t bucket_index(const NodeId& own_id, const NodeId& id);

 private:
  NodeId own_id_;
  std::size_t bucket_size_;
  std::array<std::vector<DhtNode>, bucket_count> buckets_;  // least recently seen first
  std::size_t count_ = 0;
};

// The one routing table of the DHT side, shared by the responder, the crawler and the lookups. The mutex is held for
// one insert batch or one nearest-node search, never across a wait.
struct SharedRoutingTable {
  explicit SharedRoutingTable(const NodeId& own_id) : table(own_id) {}
  std::mutex mutex;
  RoutingTable table;
};

}  // namespace qb
