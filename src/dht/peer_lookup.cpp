/*
 * Finds peers for sampled info-hashes by sending get_peers to DHT nodes. run_lookup_worker takes
 * hashes off the queue and spawns one lookup_hash per hash, bounded by permits. lookup_hash asks
 * the node that supplied the hash, then works in rounds through candidates from the shared routing
 * table, feeding the nodes from replies back into both that table and its own candidate list. Each
 * round starts several round_query coroutines, which report through one channel made for that
 * round. What is found leaves as a Discovery.
 */
#include "dht/peer_lookup.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.hpp"
#include "common/log.hpp"
#include "dht/lookup_targets.hpp"
#include "dht/query_responder.hpp"
#include "dht/routable.hpp"

namespace qb {

namespace asio = boost::asio;

namespace {

constexpr std::size_t round_width = 8;

// Info-hashes and node ids share one key space, so the hash itself can be the target of a distance
// search. The copy relies on both having the same length.
NodeId key_of(const InfoHash& h) {
  NodeId id;
  std::copy(h.bytes.begin(), h.bytes.end(), id.begin());
  return id;
}

struct RoundResult {
  Result<GetPeersReply> reply;
};

// One query of a round; the result always reaches the round, also when the query throws.
asio::awaitable<void> round_query(std::shared_ptr<DhtSocket> socket, NetAddress node, InfoHash info_hash, NodeId own_id,
                                  std::stop_token stop, std::shared_ptr<async::Channel<RoundResult>> results) {
  // Starts as an error so that a result exists on every path to the send below.
  Result<GetPeersReply> reply = Error("get_peers failed");
  try {
    reply = co_await query_get_peers(socket, node, info_hash, own_id, stop);
  } catch (const std::exception& e) {
    reply = Error(e.what());
  }
  // Does not wait: the channel is made with one place per query of the round, and each query sends
  // once. Shared ownership keeps the channel alive for queries that finish after the round has
  // ended.
  results->try_send(RoundResult{std::move(reply)});
}

// Filters peers by the same rule as nodes, so a reply that has peers can still leave `found`
// empty, and the lookup then goes on.
void take_peers(PeerSet& found, const GetPeersReply& reply) {
  for (const NetAddress& peer : reply.peers)
    if (is_routable_node(peer)) found.insert(peer);
}

}  // namespace

asio::awaitable<Result<GetPeersReply>> query_get_peers(std::shared_ptr<DhtSocket> socket, NetAddress node,
                                                       InfoHash info_hash, NodeId own_id, std::stop_token stop) {
  // The transaction id arrives as an argument, so the socket gets a function to encode with rather
  // than a finished message. The captures are copies and do not depend on this frame.
  QueryEncoder encode = [own_id, info_hash](const TransactionId& tid) {
    return encode_get_peers_query(tid, own_id, info_hash);
  };
  auto reply = co_await socket->send_query(node, encode, stop);
  if (!reply) co_return std::move(reply).error();
  co_return parse_get_peers_response(*reply);
}

asio::awaitable<void> lookup_hash(DhtConfig config, std::shared_ptr<CrawlerStats> stats,
                                  std::shared_ptr<DhtSocket> socket, std::shared_ptr<SharedRoutingTable> table,
                                  std::shared_ptr<DiscoveryChannel> discoveries, [[maybe_unused]] async::Permit permit,
                                  SampledHash item, NodeId own_id) {
  CrawlerStats::add(stats->hash_lookups);
  const NodeId target = key_of(item.info_hash);
  // Nodes the socket cannot send to are never asked: their queries would fail at once and end a round.
  const AddressFamilies reachable = socket->families();
  auto unreachable = [&reachable](const DhtNode& n) { return !reachable.reaches(n.addr); };
  std::vector<DhtNode> candidates;
  {
    // The block releases the mutex before the first co_await; held across a suspension it could
    // block other coroutines or be unlocked on another thread.
    std::lock_guard lock(table->mutex);
    candidates = table->table.closest(target, config.lookup_node_limit);
  }
  std::erase_if(candidates, unreachable);
  AddressSet queried;
  PeerSet found;

  // Stays true when there is no usable source to ask; sample_source_only is consulted only after a
  // source was queried.
  bool fallback = true;
  if (item.source && is_routable_node(item.source->addr) && reachable.reaches(item.source->addr)) {
    // Entered before the query, so the rounds do not ask this node again. It also counts towards
    // lookup_node_limit.
    queried.insert(item.source->addr);
    CrawlerStats::add(stats->source_queries);
    auto reply = co_await query_get_peers(socket, item.source->addr, item.info_hash, own_id);
    if (reply && reply->has_peers) {
      take_peers(found, *reply);
      if (!found.empty()) CrawlerStats::add(stats->source_peer_hits);
    } else if (reply) {
      add_routable_nodes(*table, reply->nodes, *stats);
      candidates.insert(candidates.end(), reply->nodes.begin(), reply->nodes.end());
      std::erase_if(candidates, unreachable);
    }
    fallback = found.empty() && !config.sample_source_only;
  }

  if (fallback) {
    CrawlerStats::add(stats->fallback_lookups);
    auto executor = co_await asio::this_coro::executor;
    // The limit is tested between rounds, so the last one may pass it: with a limit of 20, a
    // source already asked and full rounds without peers, the count goes 1, 9, 17, 25.
    while (queried.size() < config.lookup_node_limit && found.empty()) {
      // Sorted anew each round, because replies append their nodes at the end and the selection
      // works from the front.
      sort_by_distance(candidates, target);
      auto picked = select_lookup_targets(std::move(candidates), queried, round_width);
      candidates = std::move(picked.remaining);
      // Without this exit the loop would spin: with no query sent, neither `queried` nor `found`
      // could change.
      if (picked.picked.empty()) break;
      std::stop_source round_stop;
      auto results = std::make_shared<async::Channel<RoundResult>>(picked.picked.size());
      for (const DhtNode& node : picked.picked)
        async::spawn_logged(executor,
                            round_query(socket, node.addr, item.info_hash, own_id, round_stop.get_token(), results),
                            log::dht, "DHT get_peers");
      for (std::size_t i = 0; i < picked.picked.size(); ++i) {
        auto result = co_await results->receive();
        // Only this round ends. Peers and candidates already gathered are kept, and the while
        // condition decides whether another round follows.
        if (!result || !result->reply) break;  // a failure ends the round at once
        const GetPeersReply& reply = *result->reply;
        if (reply.has_peers) {
          take_peers(found, reply);
          // The remaining replies are still read, so one round can merge the peers of several
          // nodes.
          continue;
        }
        add_routable_nodes(*table, reply.nodes, *stats);
        for (const DhtNode& n : reply.nodes)
          if (!queried.count(n.addr) && reachable.reaches(n.addr)) candidates.push_back(n);
      }
      // Queries of the round still waiting are cancelled; each removes its own pending entry.
      round_stop.request_stop();
    }
  }

  if (found.empty()) co_return;
  std::vector<NetAddress> peers = found.first(config.peers_per_torrent);
  CrawlerStats::add(stats->peers_found, peers.size());
  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  Discovery discovery{item.info_hash, std::move(peers)};
  bool sent = co_await discoveries->send(std::move(discovery));
  CrawlerStats::add(sent ? stats->discoveries_emitted : stats->queue_drops);
  // `permit` lives as long as this coroutine: a lookup waiting for room in the channel keeps holding it.
}

asio::awaitable<void> run_lookup_worker(DhtConfig config, std::shared_ptr<HashQueue> hashes,
                                        std::shared_ptr<DhtSocket> socket, std::shared_ptr<SharedRoutingTable> table,
                                        std::shared_ptr<DiscoveryChannel> discoveries,
                                        std::shared_ptr<CrawlerStats> stats, NodeId own_id) {
  auto executor = co_await asio::this_coro::executor;
  // A setting of 0 becomes 1, since with no permits the first acquire would wait forever.
  async::Semaphore permits(
      static_cast<std::size_t>(std::clamp<std::uint64_t>(config.lookup_concurrency, 1, max_lookup_concurrency)));
  while (true) {
    auto item = co_await hashes->receive();
    if (!item) break;
    // The hash is taken before its permit, so with all permits busy the worker holds one hash and
    // leaves the rest queued.
    async::Permit permit = co_await permits.acquire();
    async::spawn_logged(
        executor, lookup_hash(config, stats, socket, table, discoveries, std::move(permit), std::move(*item), own_id),
        log::dht, "DHT peer lookup");
  }
}

}  // namespace qb
