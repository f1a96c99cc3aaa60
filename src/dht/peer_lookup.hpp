#pragma once

#include <memory>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "common/async/channel.hpp"
#include "common/async/semaphore.hpp"
#include "common/crawler_stats.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "dht/dht_socket.hpp"
#include "dht/discovery.hpp"
#include "dht/routing_table.hpp"
#include "dht/sample_messages.hpp"

namespace qb {

using HashQueue = async::Channel<SampledHash>;
using DiscoveryChannel = async::Channel<Discovery>;

// A lookup permit pool beyond this size would only stand for "unbounded": larger settings are held to it.
inline constexpr std::size_t max_lookup_concurrency = std::size_t{1} << 20;

// get_peers (BEP 5) to one node.
boost::asio::awaitable<Result<GetPeersReply>> query_get_peers(std::shared_ptr<DhtSocket> socket, NetAddress node,
                                                              InfoHash info_hash, NodeId own_id,
                                                              std::stop_token stop = {});

// One lookup: the node that sampled the hash first, then (unless only the source may be asked) rounds of up to 8
// get_peers towards the nodes nearest to the hash. At most one Discovery, sent waiting for room in the channel.
boost::asio::awaitable<void> lookup_hash(DhtConfig config, std::shared_ptr<CrawlerStats> stats,
                                         std::shared_ptr<DhtSocket> socket, std::shared_ptr<SharedRoutingTable> table,
                                         std::shared_ptr<DiscoveryChannel> discoveries, async::Permit permit,
                                         SampledHash item, NodeId own_id);

// Takes sampled hashes off the queue and runs up to dht.lookup_concurrency lookups at a time; while all permits are
// taken it takes nothing more, so a slow lookup stage fills the queue and slows the crawler. Returns when the queue
// is closed and drained.
boost::asio::awaitable<void> run_lookup_worker(DhtConfig config, std::shared_ptr<HashQueue> hashes,
                                               std::shared_ptr<DhtSocket> socket,
                                               std::shared_ptr<SharedRoutingTable> table,
                                               std::shared_ptr<DiscoveryChannel> discoveries,
                                               std::shared_ptr<CrawlerStats> stats, NodeId own_id);

}  // namespace qb
