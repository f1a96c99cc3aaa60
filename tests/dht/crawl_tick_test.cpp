/*
 * Tests the decisions behind each crawl step without any network: how often to tick, how many
 * nodes to ask, which ones, and when each may be asked again. Time is passed in as a value, so the
 * edges are hit exactly and no test waits. The lookup tests cover the neighbouring choice of whom
 * to query next and the order of candidates by distance. In the selection tests the first id byte
 * serves as a label for telling nodes apart.
 */
#include "dht/crawl_tick.hpp"

#include <gtest/gtest.h>

#include "dht/lookup_targets.hpp"

namespace qb {
namespace {

using namespace std::chrono;
using clock = RevisitMap::clock;
const clock::time_point t0{hours(10)};

NetAddress addr(std::string_view text) { return *NetAddress::parse(text); }

DhtNode node(std::string_view a, std::uint8_t id_byte) {
  DhtNode n{addr(a), {}};
  n.id[0] = id_byte;
  return n;
}

TEST(CrawlTick, PeriodBudgetAndRevisitTimes) {
  // The period never falls below 5 ms, even for a configured 0.
  for (std::uint64_t v : {0, 1, 5}) EXPECT_EQ(crawl_tick_period(v), milliseconds(5)) << v;
  EXPECT_EQ(crawl_tick_period(6), milliseconds(6));
  EXPECT_EQ(crawl_tick_period(20), milliseconds(20));

  // The budget is the number of free query slots, capped at 8: 64 - 60 gives 4, and 64 free slots
  // give 8. More queries in flight than the limit gives 0 rather than an unsigned wrap.
  EXPECT_EQ(crawl_tick_budget(64, 60), 4u);
  EXPECT_EQ(crawl_tick_budget(64, 0), 8u);
  EXPECT_EQ(crawl_tick_budget(64, 64), 0u);
  EXPECT_EQ(crawl_tick_budget(64, 70), 0u);
  EXPECT_EQ(crawl_tick_budget(3, 0), 3u);

  // The later of the node's own interval and the configured minimum wins: 10 against 60 gives 60
  // seconds.
  EXPECT_EQ(sample_revisit_time(t0, 10, 60), t0 + seconds(60));
  EXPECT_EQ(sample_revisit_time(t0, 21600, 60), t0 + seconds(21600));
  EXPECT_EQ(sample_revisit_time(t0, 0, 0), t0);

  EXPECT_EQ(seen_hash_ttl_seconds(1), 3600u);
  EXPECT_EQ(seen_hash_ttl_seconds(0), 0u);
  // The first number of hours whose product with 3600 no longer fits 64 bits; the result stays at
  // the maximum instead of wrapping to a short time.
  EXPECT_EQ(seen_hash_ttl_seconds(UINT64_MAX / 3600 + 1), UINT64_MAX);
  EXPECT_EQ(seen_hash_ttl_seconds(UINT64_MAX), UINT64_MAX);
}

TEST(CrawlTick, PicksFreeRoutableNodesInOrder) {
  std::vector<DhtNode> closest = {node("100.64.1.1:1", 1), node("100.64.1.2:1", 2), node("10.0.0.1:1", 3),
                                  node("100.64.1.3:1", 4), node("100.64.1.1:1", 5), node("100.64.1.4:1", 6),
                                  node("100.64.1.5:1", 7)};
  std::unordered_set<NetAddress, NetAddressHash> in_flight{addr("100.64.1.2:1")};
  RevisitMap revisit;
  revisit.set(addr("100.64.1.3:1"), t0 + seconds(1));  // not yet due
  revisit.set(addr("100.64.1.4:1"), t0);               // due exactly now: free
  auto picked = pick_sample_nodes(closest, 8, in_flight, revisit, t0, {});
  std::vector<NetAddress> expected{addr("100.64.1.1:1"), addr("100.64.1.4:1"), addr("100.64.1.5:1")};
  EXPECT_EQ(picked, expected);
  EXPECT_EQ(pick_sample_nodes(closest, 2, in_flight, revisit, t0, {}).size(), 2u);
  EXPECT_TRUE(pick_sample_nodes(closest, 0, in_flight, revisit, t0, {}).empty());

  // Nodes of a family the socket cannot send to are skipped without using budget.
  std::vector<DhtNode> mixed = {node("[2001:db8::1]:1", 1), node("100.64.1.1:1", 2), node("[2001:db8::2]:1", 3),
                                node("100.64.1.2:1", 4)};
  EXPECT_EQ(pick_sample_nodes(mixed, 2, {}, revisit, t0, AddressFamilies{.v4 = true, .v6 = false}),
            (std::vector<NetAddress>{addr("100.64.1.1:1"), addr("100.64.1.2:1")}));
  EXPECT_EQ(pick_sample_nodes(mixed, 2, {}, revisit, t0, AddressFamilies{.v4 = false, .v6 = true}),
            (std::vector<NetAddress>{addr("[2001:db8::1]:1"), addr("[2001:db8::2]:1")}));
}

TEST(RevisitMap, PrunesDueEntriesInBoundedSteps) {
  RevisitMap revisit;
  for (int i = 0; i < 100001; ++i) {
    // From i = 65536 on, the two low address bytes repeat, so the port goes from 1 to 2 to keep
    // all 100001 keys distinct.
    NetAddress a{IpAddress::v4_from({100, 64, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}),
                 static_cast<std::uint16_t>(1 + (i >> 16))};
    revisit.set(a, i < 10 ? t0 - seconds(1) : t0 + hours(1));
  }
  revisit.prune(t0, revisit_prune_steps);
  // Ten entries were due: 100001 - 10 = 99991.
  EXPECT_EQ(revisit.size(), 99991u);

  // An entry renewed before its old time came due survives the old time's pruning.
  RevisitMap renewed;
  renewed.set(addr("100.64.0.1:1"), t0);
  renewed.set(addr("100.64.0.1:1"), t0 + seconds(30));
  // The first time, t0, is now due, but the entry's current time is 30 seconds later. Pruning must
  // go by the current one, or the node would be asked again too early.
  renewed.prune(t0, 10);
  EXPECT_EQ(renewed.size(), 1u);
  EXPECT_TRUE(renewed.blocked(addr("100.64.0.1:1"), t0));
  renewed.prune(t0 + seconds(30), 10);
  EXPECT_EQ(renewed.size(), 0u);

  // The step bound holds: 3 due entries, 2 steps.
  RevisitMap many;
  for (int i = 1; i <= 3; ++i)
    many.set(NetAddress{IpAddress::v4_from({100, 64, 0, 1}), static_cast<std::uint16_t>(i)}, t0);
  many.prune(t0, 2);
  EXPECT_EQ(many.size(), 1u);
}

// With a limit of 2, nodes 1 and 4 are picked. The call also adds their addresses to `queried`,
// which grows from one to three and is why node 5, a repeat of node 1's address, is dropped.
TEST(LookupTargets, SelectionPicksDropsAndKeeps) {
  AddressSet queried{addr("100.64.0.9:1")};
  std::vector<DhtNode> candidates = {node("100.64.0.1:1", 1), node("10.0.0.1:1", 2),   node("100.64.0.9:1", 3),
                                     node("100.64.0.2:1", 4), node("100.64.0.1:1", 5), node("100.64.0.3:1", 6)};
  auto t = select_lookup_targets(candidates, queried, 2);
  ASSERT_EQ(t.picked.size(), 2u);
  EXPECT_EQ(t.picked[0].id[0], 1);
  EXPECT_EQ(t.picked[1].id[0], 4);
  // Unroutable kept; queried ones (and the repeat of a just-picked address) dropped; the one over the limit kept.
  ASSERT_EQ(t.remaining.size(), 2u);
  EXPECT_EQ(t.remaining[0].id[0], 2);
  EXPECT_EQ(t.remaining[1].id[0], 6);
  EXPECT_EQ(queried.size(), 3u);
}

// Distance is the XOR with the target: 0x30 gives 0x20, 0x11 gives 1 and 0x10 gives 0. The two
// nodes at 0x20 keep their input order.
TEST(LookupTargets, DistanceSortIsStable) {
  NodeId target{};
  target[0] = 0x10;
  std::vector<DhtNode> nodes = {node("100.64.0.1:1", 0x30), node("100.64.0.2:1", 0x11), node("100.64.0.3:1", 0x30),
                                node("100.64.0.4:1", 0x10)};
  sort_by_distance(nodes, target);
  EXPECT_EQ(nodes[0].addr.to_string(), "100.64.0.4:1");
  EXPECT_EQ(nodes[1].addr.to_string(), "100.64.0.2:1");
  EXPECT_EQ(nodes[2].addr.to_string(), "100.64.0.1:1");
  EXPECT_EQ(nodes[3].addr.to_string(), "100.64.0.3:1");

  // Inserting tells whether the address was new, and first() gives the earliest ones, or fewer
  // than asked for when the set is smaller.
  PeerSet peers;
  EXPECT_TRUE(peers.insert(addr("1.1.1.1:1")));
  EXPECT_TRUE(peers.insert(addr("2.2.2.2:1")));
  EXPECT_FALSE(peers.insert(addr("1.1.1.1:1")));
  EXPECT_EQ(peers.first(1), std::vector<NetAddress>{addr("1.1.1.1:1")});
  EXPECT_EQ(peers.first(10).size(), 2u);
}

}  // namespace
}  // namespace qb
