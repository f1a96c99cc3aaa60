#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/crawler_stats.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "dht/dht_socket.hpp"
#include "dht/peer_lookup.hpp"
#include "dht/routing_table.hpp"

namespace qb {

// Brings up the DHT side of `serve`: binds the socket, makes the node id, routing table, rate limiter and token
// secret, installs the query responder, starts the receive loop, the lookup worker and the crawler (all detached)
// and answers the discovery channel for the metadata fetcher. A stop request (the server shutting down) closes the
// socket and both channels and ends the crawler, so that every DHT task runs out soon.
// Errors: "failed to start DHT listener" caused by "could not bind DHT UDP socket" or "DHT socket has no local
// address", each with the system error beneath.
Result<std::shared_ptr<DiscoveryChannel>> start_dht(const boost::asio::any_io_executor& executor,
                                                    const DhtConfig& config, std::shared_ptr<CrawlerStats> stats,
                                                    std::stop_token stop = {});

// The crawler task: resolves the bootstrap routers once, fills the routing table with find_node passes (again
// every 300 s or more), and samples the nodes it knows with sample_infohashes, queueing every hash it has not
// seen recently for a peer lookup. Ends when the hash queue is closed (or `stop` is requested: tests, benchmarks).
boost::asio::awaitable<void> run_crawler(DhtConfig config, std::shared_ptr<DhtSocket> socket,
                                         std::shared_ptr<SharedRoutingTable> table, std::shared_ptr<HashQueue> hashes,
                                         std::shared_ptr<CrawlerStats> stats, NodeId own_id, std::stop_token stop = {});

// The IPv4 addresses of the bootstrap routers, resolved one after another in list order; a router that does not
// resolve is logged ("DHT bootstrap lookup failed") and skipped.
boost::asio::awaitable<std::vector<NetAddress>> resolve_bootstrap(std::vector<std::string> routers);

}  // namespace qb
