/*
 * Runs two coroutines over a DhtSocket: one asks a single node for samples and falls back to
 * find_node, the other gathers nodes from the bootstrap routers into the routing table. Neither
 * keeps state between calls. Failures are part of the result in the first and are passed over in
 * the second.
 */
#include "dht/sampling.hpp"

#include "dht/query_responder.hpp"

namespace qb {

namespace asio = boost::asio;

asio::awaitable<std::pair<NetAddress, SampleOutcome>> sample_node(NetAddress addr, std::shared_ptr<DhtSocket> socket,
                                                                  NodeId own_id, NodeId target, std::stop_token stop) {
  // Encoders are named, never lambdas inside a co_await expression (g++ 12 destroys those temporaries twice).
  QueryEncoder sample = [own_id, target](const TransactionId& tid) {
    return encode_sample_infohashes_query(tid, own_id, target);
  };
  QueryEncoder find = [own_id, target](const TransactionId& tid) {
    return encode_find_node_query(tid, own_id, target);
  };
  auto reply = co_await socket->send_query(addr, sample, stop);
  if (reply) {
    auto samples = parse_sample_response(*reply);
    if (samples) co_return std::pair{addr, SampleOutcome(std::move(*samples))};
  }
  // Reached after a missing reply as well as after one without readable samples. That first error
  // is dropped, so a caller sees only the fallback's.
  auto fallback = co_await socket->send_query(addr, find, stop);
  if (!fallback) co_return std::pair{addr, SampleOutcome(std::move(fallback).error())};
  auto nodes = parse_find_node_response(*fallback);
  if (!nodes) co_return std::pair{addr, SampleOutcome(std::move(nodes).error())};
  co_return std::pair{addr, SampleOutcome(std::move(*nodes))};
}

asio::awaitable<void> refresh_from_bootstrap(std::shared_ptr<DhtSocket> socket,
                                             std::shared_ptr<SharedRoutingTable> table,
                                             std::vector<NetAddress> bootstrap, NodeId own_id,
                                             std::shared_ptr<CrawlerStats> stats, std::stop_token stop) {
  if (bootstrap.empty()) co_return;
  NodeId target = random_node_id();
  QueryEncoder find = [own_id, target](const TransactionId& tid) {
    return encode_find_node_query(tid, own_id, target);
  };
  for (const NetAddress& router : bootstrap) {
    // A failed query only moves the loop on, so without this test a stopped pass would still try
    // each remaining router.
    if (stop.stop_requested()) co_return;
    auto reply = co_await socket->send_query(router, find, stop);
    if (!reply) continue;
    auto nodes = parse_find_node_response(*reply);
    if (nodes) add_routable_nodes(*table, std::move(*nodes), *stats);
  }
}

}  // namespace qb
