#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crawler_stats.hpp"
#include "dht/announce_token.hpp"
#include "dht/discovery.hpp"
#include "dht/krpc.hpp"
#include "dht/routing_table.hpp"

namespace qb {

// What the installed query handler works with. It answers ping, find_node, get_peers (nodes and a token, never
// peers), sample_infohashes (no samples of our own) and announce_peer (turned into a Discovery).
struct QueryResponder {
  std::function<bool(const IpAddress&)> admit;  // the per-address limit on incoming queries
  std::shared_ptr<SharedRoutingTable> table;
  std::shared_ptr<CrawlerStats> stats;
  std::function<bool(Discovery)> offer_discovery;  // never waits; false when the channel is full or closed
  TokenSecret token_secret{};
  NodeId own_id{};
};

// The encoded reply to one incoming message, or nothing. `window` is the current announce-token window.
std::optional<std::string> answer_query(const QueryResponder& responder, const KrpcMessage& query,
                                        const NetAddress& source, std::uint64_t window);

std::optional<std::string> answer_announce_peer(const QueryResponder& responder, const KrpcMessage& query,
                                                const NetAddress& source, std::uint64_t window);

// Stores the nodes that is_routable_node accepts and writes the table's node count to dht_nodes_known.
void add_routable_nodes(SharedRoutingTable& table, std::vector<DhtNode> nodes, CrawlerStats& stats);

}  // namespace qb
