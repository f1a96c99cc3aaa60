#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
  // least recently seen bad node (BEP 5: one that failed to answer several queries in a row); a bucket without bad
  // nodes keeps its nodes and drops the newcomer, so that a sender choosing ids cannot displace responsive nodes.
  // Answers whether the node is in the table afterwards. Our own id is never stored.
  bool insert(const DhtNode& node);

  // The outcome of one of our queries to `addr`, for every node held at that address: an answer makes the node
  // good again and its bucket's most recent; a query that went unanswered counts towards making it bad.
  void note_reply(const NetAddress& addr);
  void note_failure(const NetAddress& addr);

  // Up to n nodes nearest to target by XOR distance, nearest first.
  std::vector<DhtNode> closest(const NodeId& target, std::size_t n) const;

  std::size_t node_count() const;
  std::array<std::size_t, bucket_count> bucket_sizes() const;

  // Bucket of an id other than ours: the index of the first bit where it differs from own_id.
  static std::size_t bucket_index(const NodeId& own_id, const NodeId& id);

  // Unanswered queries in a row that make a node bad.
  static constexpr std::uint8_t bad_after_failures = 2;

 private:
  struct Slot {
    DhtNode node;
    std::uint8_t failures = 0;  // our queries it left unanswered since its last answer
  };

  NodeId own_id_;
  std::size_t bucket_size_;
  std::array<std::vector<Slot>, bucket_count> buckets_;  // least recently seen first
  std::size_t count_ = 0;
};

// The one routing table of the DHT side, shared by the responder, the crawler and the lookups. The mutex is held for
// one insert batch or one nearest-node search, never across a wait.
struct SharedRoutingTable {
  explicit SharedRoutingTable(const NodeId& own_id) : table(own_id) {}
  std::mutex mutex;
  RoutingTable table;
  AddressFamilies reachable;  // of the socket that queries the table's nodes; set before the table is shared
};

}  // namespace qb
