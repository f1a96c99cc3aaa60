#pragma once

#include <memory>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/crawler_stats.hpp"
#include "common/result.hpp"
#include "dht/dht_node.hpp"
#include "dht/dht_socket.hpp"
#include "dht/routing_table.hpp"
#include "dht/sample_messages.hpp"

namespace qb {

// How one sampled node answered: its samples (BEP 51), or, when it gave none, the nodes of its find_node answer, or
// the error of that fallback.
using SampleOutcome = std::variant<SampleResponse, std::vector<DhtNode>, Error>;

// Asks the node for samples; on any failure asks it find_node instead, so nodes without BEP 51 still feed the
// routing table. At most two queries, one after the other.
boost::asio::awaitable<std::pair<NetAddress, SampleOutcome>> sample_node(NetAddress addr,
                                                                         std::shared_ptr<DhtSocket> socket,
                                                                         NodeId own_id, NodeId target,
                                                                         std::stop_token stop = {});

// One find_node pass over the bootstrap addresses, one at a time, towards one random target; the nodes of every
// good answer go to the routing table.
boost::asio::awaitable<void> refresh_from_bootstrap(std::shared_ptr<DhtSocket> socket,
                                                    std::shared_ptr<SharedRoutingTable> table,
                                                    std::vector<NetAddress> bootstrap, NodeId own_id,
                                                    std::shared_ptr<CrawlerStats> stats, std::stop_token stop = {});

}  // namespace qb
