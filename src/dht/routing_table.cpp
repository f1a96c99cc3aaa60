/*
 * Keeps DHT nodes in buckets chosen by the first bit in which their id differs from ours. The
 * order within a bucket records how recently a node was heard from: insert and note_reply move
 * nodes to the back, while note_failure only raises a counter. insert later reads that counter to
 * choose which node of a full bucket gives way.
 */
#include "dht/routing_table.hpp"

#include <algorithm>
#include <bit>

namespace qb {

RoutingTable::RoutingTable(const NodeId& own_id, std::size_t bucket_size)
    : own_id_(own_id), bucket_size_(bucket_size == 0 ? 1 : bucket_size) {}

// For ids that agree in two bytes and whose third bytes differ by 0x10, the result is 2 * 8 + 3 =
// 19.
std::size_t RoutingTable::bucket_index(const NodeId& own_id, const NodeId& id) {
  for (std::size_t i = 0; i < own_id.size(); ++i) {
    auto diff = static_cast<std::uint8_t>(own_id[i] ^ id[i]);
    if (diff) return i * 8 + static_cast<std::size_t>(std::countl_zero(diff));
  }
  return bucket_count;  // equal ids
}

bool RoutingTable::insert(const DhtNode& node) {
  std::size_t index = bucket_index(own_id_, node.id);
  // Our own id yields bucket_count, one past the last bucket, so this check also protects the
  // array access.
  if (index >= bucket_count) return false;
  auto& bucket = buckets_[index];
  auto known = std::find_if(bucket.begin(), bucket.end(), [&](const Slot& s) { return s.node.id == node.id; });
  if (known != bucket.end()) {
    if (!(known->node.addr == node.addr)) return true;
    // The failure count stays: hearing from a node is not an answer to our query, and only
    // note_reply clears it.
    std::rotate(known, known + 1, bucket.end());
    return true;
  }
  if (bucket.size() < bucket_size_) {
    bucket.push_back(Slot{node});
    ++count_;
    return true;
  }
  auto bad = std::find_if(bucket.begin(), bucket.end(), [](const Slot& s) { return s.failures >= bad_after_failures; });
  if (bad == bucket.end()) return false;
  // One node leaves and one enters, so count_ does not change.
  bucket.erase(bad);
  bucket.push_back(Slot{node});
  return true;
}

void RoutingTable::note_reply(const NetAddress& addr) {
  for (auto& bucket : buckets_) {
    // Backwards, so that a node moved to the end is not met again.
    for (std::size_t i = bucket.size(); i-- > 0;) {
      if (!(bucket[i].node.addr == addr)) continue;
      bucket[i].failures = 0;
      std::rotate(bucket.begin() + static_cast<std::ptrdiff_t>(i), bucket.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  bucket.end());
    }
  }
}

void RoutingTable::note_failure(const NetAddress& addr) {
  // Several ids may share one address, so all buckets are searched. Counting stops at the
  // threshold, which keeps the 8-bit counter from wrapping.
  for (auto& bucket : buckets_)
    for (Slot& s : bucket)
      if (s.node.addr == addr && s.failures < bad_after_failures) ++s.failures;
}

std::vector<DhtNode> RoutingTable::closest(const NodeId& target, std::size_t n) const {
  struct Ranked {
    NodeId distance;
    // Points into the buckets, which nothing may change until the chosen nodes are copied out.
    const DhtNode* node;
  };
  std::vector<Ranked> all;
  all.reserve(count_);
  for (const auto& bucket : buckets_)
    for (const Slot& s : bucket) all.push_back({xor_distance(s.node.id, target), &s.node});
  std::size_t take = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take), all.end(),
                    [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; });
  std::vector<DhtNode> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(*all[i].node);
  return out;
}

std::size_t RoutingTable::node_count() const { return count_; }

std::array<std::size_t, RoutingTable::bucket_count> RoutingTable::bucket_sizes() const {
  std::array<std::size_t, bucket_count> sizes{};
  for (std::size_t i = 0; i < bucket_count; ++i) sizes[i] = buckets_[i].size();
  return sizes;
}

}  // namespace qb
