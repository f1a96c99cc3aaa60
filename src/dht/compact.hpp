#pragma once

// Compact node and peer info (BEP 5; IPv6 forms as in BEP 32). IPv4-mapped IPv6 addresses are read as IPv4.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bencode.hpp"
#include "dht/dht_node.hpp"

namespace qb {

// 26 bytes per IPv4 node of the list (id, address, big-endian port), in list order; IPv6 nodes are left out.
std::string compact_nodes_v4(const std::vector<DhtNode>& nodes);
// 38 bytes per IPv6 node of the list; IPv4 nodes are left out.
std::string compact_nodes_v6(const std::vector<DhtNode>& nodes);

// The whole 26-byte (IPv4) or 38-byte (IPv6) entries of one compact string; trailing bytes are ignored.
std::vector<DhtNode> decode_compact_nodes(std::string_view bytes, bool v6);

// The whole 26-byte entries of "nodes", then the whole 38-byte entries of "nodes6"; trailing bytes, missing keys,
// mistyped values and a body that is not a dictionary contribute nothing. Nothing is filtered.
std::vector<DhtNode> parse_nodes(const bencode::Value& body);

// A peer of a "values" list: 6 bytes (IPv4, port) or 18 bytes (IPv6, port); other lengths are no peer.
std::optional<NetAddress> decode_compact_peer(std::string_view bytes);

}  // namespace qb
