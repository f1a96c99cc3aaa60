#include "dht/peer_lookup.hpp"

#include <gtest/gtest.h>

#include "dht_harness.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using test::addr;
using test::FakeNet;
using test::hash_of;
using test::id_of;

// One lookup of `item` against a scripted network; answers what reached the discovery channel.
struct Lookup : test::DhtBed {
  explicit Lookup(AddressFamilies families = {}) : DhtBed(sending(families)) {
    table->reachable = families;
    discoveries = std::make_shared<DiscoveryChannel>(16);
  }

  static DhtSocket::Options sending(AddressFamilies families) {
    DhtSocket::Options options = FakeNet::fast();
    options.sender_families = families;
    return options;
  }

  std::vector<Discovery> run(SampledHash item) {
    test::run_coroutine(ctx, [&]() -> asio::awaitable<void> {
      async::Semaphore one(1);
      auto permit = co_await one.acquire();
      co_await lookup_hash(config, stats, socket, table, discoveries, std::move(permit), item, id_of(0xee));
    });
    std::vector<Discovery> out;
    while (discoveries->size() > 0) {
      test::run_coroutine(ctx, [&]() -> asio::awaitable<void> { out.push_back(*co_await discoveries->receive()); });
    }
    return out;
  }

  void add_to_table(std::initializer_list<DhtNode> nodes) {
    std::lock_guard lock(table->mutex);
    for (const auto& n : nodes) table->table.insert(n);
  }

  std::shared_ptr<DiscoveryChannel> discoveries;
};

SampledHash from_source(std::string_view source, std::uint32_t n = 1) {
  return SampledHash{DhtNode{addr(source), id_of(0x01)}, hash_of(n)};
}

std::vector<NetAddress> many_peers(int count) {
  std::vector<NetAddress> out;
  for (int i = 0; i < count; ++i)
    out.push_back(NetAddress{IpAddress::v4_from({100, 65, 0, static_cast<std::uint8_t>(i + 1)}), 6881});
  return out;
}

TEST(PeerLookup, SourceWithPeersGivesOneDiscoveryOfAtMostPeersPerTorrent) {
  Lookup l;
  l.net.node("100.64.1.1:6881").peers = many_peers(20);
  auto found = l.run(from_source("100.64.1.1:6881"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].info_hash, hash_of(1));
  EXPECT_EQ(found[0].peers.size(), 16u);
  EXPECT_EQ(found[0].peers[0].to_string(), "100.65.0.1:6881");
  EXPECT_EQ(l.stats->hash_lookups.load(), 1u);
  EXPECT_EQ(l.stats->source_queries.load(), 1u);
  EXPECT_EQ(l.stats->source_peer_hits.load(), 1u);
  EXPECT_EQ(l.stats->peers_found.load(), 16u);
  EXPECT_EQ(l.stats->discoveries_emitted.load(), 1u);
  EXPECT_EQ(l.stats->fallback_lookups.load(), 0u);
}

TEST(PeerLookup, SourceOnlyEndsWithoutFallbackButKeepsTheNodes) {
  Lookup l;
  auto& source = l.net.node("100.64.1.1:6881");
  source.nodes = {DhtNode{addr("100.64.2.1:6881"), id_of(0x02)}, DhtNode{addr("10.0.0.1:6881"), id_of(0x03)}};
  EXPECT_TRUE(l.run(from_source("100.64.1.1:6881")).empty());
  EXPECT_EQ(l.stats->fallback_lookups.load(), 0u);
  EXPECT_EQ(l.stats->source_peer_hits.load(), 0u);
  EXPECT_EQ(l.stats->dht_nodes_known.load(), 1u);  // the routable one
  EXPECT_EQ(l.net.sent().size(), 1u);

  // Peers that are not routable count for nothing: 127.0.0.1 and port 0.
  Lookup bad;
  bad.net.node("100.64.1.1:6881").peers = {addr("127.0.0.1:6881"), addr("100.65.0.1:0")};
  EXPECT_TRUE(bad.run(from_source("100.64.1.1:6881")).empty());
  EXPECT_EQ(bad.stats->source_peer_hits.load(), 0u);
}

TEST(PeerLookup, WithoutAUsableSourceTheFallbackRuns) {
  Lookup empty;
  EXPECT_TRUE(empty.run(SampledHash{std::nullopt, hash_of(1)}).empty());
  EXPECT_EQ(empty.stats->fallback_lookups.load(), 1u);
  EXPECT_TRUE(empty.net.sent().empty());

  Lookup unroutable;
  unroutable.add_to_table({DhtNode{addr("100.64.3.1:6881"), id_of(0x10)}});
  unroutable.net.node("100.64.3.1:6881").peers = many_peers(2);
  auto found = unroutable.run(from_source("10.0.0.1:6881"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].peers.size(), 2u);
  EXPECT_EQ(unroutable.stats->source_queries.load(), 0u);
  EXPECT_EQ(unroutable.stats->fallback_lookups.load(), 1u);
  EXPECT_EQ(unroutable.net.sent(),
            (std::vector<std::pair<std::string, std::string>>{{"100.64.3.1:6881", "get_peers"}}));
}

TEST(PeerLookup, NodesTheSocketCannotReachAreSkipped) {
  // An IPv4 socket: the two IPv6 nodes nearest to the hash cannot be asked. Were they picked, their failed sends
  // would end the only round the node limit allows.
  Lookup l(AddressFamilies{.v4 = true, .v6 = false});
  l.add_to_table(
      {DhtNode{addr("[2001:db8::1]:6881"), id_of(0x01, 1)}, DhtNode{addr("[2001:db8::2]:6881"), id_of(0x01, 2)}});
  for (std::uint8_t i = 2; i < 8; ++i)
    l.add_to_table({DhtNode{addr("100.64.1." + std::to_string(i) + ":6881"), id_of(i)}});
  l.net.node("100.64.1.7:6881").peers = many_peers(1);
  l.net.node("100.64.1.2:6881").nodes = {DhtNode{addr("[2001:db8::3]:6881"), id_of(0x01, 3)}};
  // A source the socket cannot reach is passed over like an unroutable one.
  auto found = l.run(from_source("[2001:db8::9]:6881"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].peers, many_peers(1));
  EXPECT_EQ(l.stats->source_queries.load(), 0u);
  EXPECT_EQ(l.net.sent_count("get_peers"), 6u);
  for (const auto& [to, method] : l.net.sent()) EXPECT_EQ(to.front(), '1') << to;
  // Nodes the socket cannot reach are not stored either.
  std::lock_guard lock(l.table->mutex);
  EXPECT_EQ(l.table->table.node_count(), 8u);
}

TEST(PeerLookup, FallbackStopsAfterTheRoundThatFindsPeers) {
  Lookup l;
  l.config.lookup_node_limit = 32;
  // Eight table nodes; one has peers, the others point at eight more nodes, which must not be asked.
  for (int i = 0; i < 8; ++i) {
    std::string a = "100.64.1." + std::to_string(i + 1) + ":6881";
    l.add_to_table({DhtNode{addr(a), id_of(static_cast<std::uint8_t>(0x10 + i))}});
    auto& n = l.net.node(a);
    if (i == 5) {
      n.peers = many_peers(1);
    } else {
      n.nodes = {
          DhtNode{addr("100.64.2." + std::to_string(i + 1) + ":6881"), id_of(static_cast<std::uint8_t>(0x20 + i))}};
    }
  }
  auto found = l.run(SampledHash{std::nullopt, hash_of(1)});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].peers.size(), 1u);
  EXPECT_EQ(l.net.sent_count("get_peers"), 8u);
  EXPECT_EQ(l.stats->fallback_lookups.load(), 1u);
}

TEST(PeerLookup, AFailedQueryEndsItsRoundAndCancelsTheRest) {
  Lookup l;
  l.config.lookup_node_limit = 16;
  // Round one: node 2 points at a node with peers at once; node 1 fails a little later (a KRPC error is no
  // get_peers answer); nodes 3 to 8 never answer and must not be waited for.
  for (int i = 0; i < 8; ++i) {
    std::string a = "100.64.1." + std::to_string(i + 1) + ":6881";
    l.add_to_table({DhtNode{addr(a), id_of(static_cast<std::uint8_t>(0x10 + i))}});
    l.net.node(a).silent = i >= 2;
  }
  auto& failing = l.net.node("100.64.1.1:6881");
  failing.custom = [](const KrpcMessage& q) { return encode_krpc_error(q.t, 201, "Generic Error"); };
  failing.delay = std::chrono::milliseconds(30);
  l.net.node("100.64.1.2:6881").nodes = {DhtNode{addr("100.64.3.1:6881"), id_of(0x30)}};
  l.net.node("100.64.3.1:6881").peers = many_peers(3);

  auto found = l.run(SampledHash{std::nullopt, hash_of(1)});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].peers.size(), 3u);
  // The answer taken before the failure was kept and the next round asked its node; the silent queries were
  // cancelled with the round, so no timeout passed and no entry was left behind.
  EXPECT_EQ(l.net.sent_count("get_peers"), 9u);
  EXPECT_EQ(l.stats->dht_timeouts.load(), 0u);
  EXPECT_EQ(l.socket->pending_count(), 0u);
}

TEST(PeerLookup, ClosedDiscoveryChannelCountsADrop) {
  Lookup l;
  l.net.node("100.64.1.1:6881").peers = many_peers(2);
  l.discoveries->close();
  EXPECT_TRUE(l.run(from_source("100.64.1.1:6881")).empty());
  EXPECT_EQ(l.stats->queue_drops.load(), 1u);
  EXPECT_EQ(l.stats->discoveries_emitted.load(), 0u);
  EXPECT_EQ(l.stats->peers_found.load(), 2u);
}

}  // namespace
}  // namespace qb
