#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/net_address.hpp"

namespace qb {

// A 20-byte DHT key: a node id, a lookup target or an info hash's bytes (BEP 5).
using NodeId = std::array<std::uint8_t, 20>;

// One DHT contact.
struct DhtNode {
  NetAddress addr;
  NodeId id{};
  bool operator==(const DhtNode&) const = default;
};

// BEP 5 distance: a[i] XOR b[i], compared as a 20-byte big-endian number.
NodeId xor_distance(const NodeId& a, const NodeId& b);

// A uniformly random key from the kernel's CSPRNG.
NodeId random_node_id();

// The node's own id: SHA-1 over a random 64-bit number (big-endian) and a fixed 19-byte label.
NodeId make_node_id();
NodeId make_node_id(std::uint64_t random);

// 20 bytes as a key; nullopt unless exactly 20.
std::optional<NodeId> node_id_from(std::string_view bytes);
inline std::string_view id_bytes(const NodeId& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

}  // namespace qb
