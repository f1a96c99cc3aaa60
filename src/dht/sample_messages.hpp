#pragma once

// The crawler's own queries (BEP 5 find_node and get_peers, BEP 51 sample_infohashes) and the readings of their
// replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/info_hash.hpp"
#include "common/result.hpp"
#include "dht/dht_node.hpp"
#include "dht/krpc.hpp"

namespace qb {

struct SampleResponse {
  std::vector<DhtNode> nodes;     // "nodes" entries, then "nodes6" entries
  std::vector<InfoHash> samples;  // wire order, repeats kept
  std::uint32_t interval = 300;   // seconds, at most 21600
  std::optional<NodeId> id;
};

inline constexpr std::uint32_t max_sample_interval = 21600;
inline constexpr std::uint32_t default_sample_interval = 300;

std::string encode_sample_infohashes_query(const TransactionId& tid, const NodeId& own_id, const NodeId& target);
std::string encode_find_node_query(const TransactionId& tid, const NodeId& own_id, const NodeId& target);
std::string encode_get_peers_query(const TransactionId& tid, const NodeId& own_id, const InfoHash& info_hash);

// Our answer to another node's sample_infohashes: no samples of our own, the given nodes as IPv4 compact info.
std::string encode_sample_infohashes_reply(std::string_view t, const NodeId& own_id, const std::vector<DhtNode>& nodes);

Result<SampleResponse> parse_sample_response(const KrpcMessage& reply);
// A non-empty node list.
Result<std::vector<DhtNode>> parse_find_node_response(const KrpcMessage& reply);

// What a get_peers reply gave: peers when it holds "values", else nodes.
struct GetPeersReply {
  std::vector<NetAddress> peers;
  std::vector<DhtNode> nodes;
  bool has_peers = false;
};
// Needs a response with a byte-string "token" (kept by nobody: the crawler never announces) and "values", "nodes"
// or "nodes6".
Result<GetPeersReply> parse_get_peers_response(const KrpcMessage& reply);

}  // namespace qb
