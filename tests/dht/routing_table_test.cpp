#include "dht/routing_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qb {
namespace {

NodeId id_with(std::uint8_t first, std::uint8_t last = 0) {
  NodeId id{};
  id[0] = first;
  id[19] = last;
  return id;
}

DhtNode node(const NodeId& id, std::uint16_t port = 6881) {
  return DhtNode{NetAddress{*IpAddress::parse("100.64.1.1"), port}, id};
}

TEST(RoutingTable, BucketIsTheFirstDifferingBit) {
  NodeId own{};
  EXPECT_EQ(RoutingTable::bucket_index(own, id_with(0x80)), 0u);
  EXPECT_EQ(RoutingTable::bucket_index(own, id_with(0x01)), 7u);
  EXPECT_EQ(RoutingTable::bucket_index(own, id_with(0, 1)), 159u);
  EXPECT_EQ(RoutingTable::bucket_index(own, own), 160u);
}

TEST(RoutingTable, InsertKeepsBucketsBoundedAndFresh) {
  RoutingTable table(NodeId{}, 2);
  EXPECT_FALSE(table.insert(node(NodeId{})));  // our own id
  EXPECT_TRUE(table.insert(node(id_with(0x80, 1), 1)));
  EXPECT_TRUE(table.insert(node(id_with(0x80, 2), 2)));
  EXPECT_EQ(table.node_count(), 2u);
  // A full bucket of nodes that have not failed keeps them; seen again, a known node stays.
  EXPECT_TRUE(table.insert(node(id_with(0x80, 1), 1)));
  EXPECT_FALSE(table.insert(node(id_with(0x80, 3), 3)));
  EXPECT_EQ(table.node_count(), 2u);
  auto all = table.closest(NodeId{}, 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, id_with(0x80, 1));
  EXPECT_EQ(all[1].id, id_with(0x80, 2));
  // A known id claimed from another address does not move the node.
  table.insert(node(id_with(0x80, 1), 999));
  EXPECT_EQ(table.closest(id_with(0x80, 1), 1)[0].addr.port, 1);
  table.insert(node(id_with(0x01)));
  EXPECT_EQ(table.node_count(), 3u);
  auto sizes = table.bucket_sizes();
  EXPECT_EQ(sizes[0], 2u);
  EXPECT_EQ(sizes[7], 1u);
}

DhtNode node_at(std::string_view ip, const NodeId& id) { return DhtNode{NetAddress{*IpAddress::parse(ip), 6881}, id}; }

TEST(RoutingTable, FloodFromOneAddressKeepsResponsiveNodes) {
  RoutingTable table(NodeId{});
  // Eight nodes of the first bucket that answered our queries.
  std::vector<DhtNode> responsive;
  for (std::uint8_t i = 1; i <= 8; ++i) {
    responsive.push_back(node_at("100.64.1." + std::to_string(i), id_with(0x80, i)));
    ASSERT_TRUE(table.insert(responsive.back()));
    table.note_reply(responsive.back().addr);
  }
  // One sender claims thousands of ids, each landing in the full bucket.
  for (int i = 0; i < 5000; ++i) {
    NodeId id = random_node_id();
    id[0] |= 0x80;
    table.insert(node_at("100.64.9.9", id));
  }
  auto kept = table.closest(id_with(0x80), 100);
  ASSERT_EQ(kept.size(), 8u);
  for (const DhtNode& n : responsive)
    EXPECT_NE(std::find(kept.begin(), kept.end(), n), kept.end()) << n.addr.to_string();
}

TEST(RoutingTable, OnlyNodesThatFailedToAnswerAreReplaced) {
  RoutingTable table(NodeId{}, 2);
  DhtNode a = node_at("100.64.1.1", id_with(0x80, 1)), b = node_at("100.64.1.2", id_with(0x80, 2));
  ASSERT_TRUE(table.insert(a));
  ASSERT_TRUE(table.insert(b));
  // Nodes never asked yet, and a node that missed one query, stay: the newcomer is dropped.
  EXPECT_FALSE(table.insert(node_at("100.64.1.3", id_with(0x80, 3))));
  table.note_failure(a.addr);
  EXPECT_FALSE(table.insert(node_at("100.64.1.3", id_with(0x80, 3))));
  // An answer clears the misses; two misses in a row make a node bad, and a newcomer takes its place.
  table.note_reply(a.addr);
  table.note_failure(a.addr);
  EXPECT_FALSE(table.insert(node_at("100.64.1.3", id_with(0x80, 3))));
  table.note_failure(b.addr);
  table.note_failure(b.addr);
  EXPECT_TRUE(table.insert(node_at("100.64.1.3", id_with(0x80, 3))));
  EXPECT_EQ(table.node_count(), 2u);
  auto kept = table.closest(id_with(0x80), 10);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, id_with(0x80, 1));
  EXPECT_EQ(kept[1].id, id_with(0x80, 3));
  // Outcomes at addresses the table does not hold change nothing.
  table.note_failure(node_at("100.64.7.7", NodeId{}).addr);
  table.note_reply(node_at("100.64.7.7", NodeId{}).addr);
  EXPECT_EQ(table.node_count(), 2u);
}

TEST(RoutingTable, ClosestIsNearestFirstByXor) {
  RoutingTable table(id_with(0xff));
  for (std::uint8_t b : {0x10, 0x20, 0x30, 0x40, 0x50}) table.insert(node(id_with(b)));
  auto near = table.closest(id_with(0x31), 3);
  ASSERT_EQ(near.size(), 3u);
  EXPECT_EQ(near[0].id, id_with(0x30));  // distance 0x01
  EXPECT_EQ(near[1].id, id_with(0x20));  // 0x11
  EXPECT_EQ(near[2].id, id_with(0x10));  // 0x21
  EXPECT_EQ(table.closest(id_with(0), 100).size(), 5u);
  EXPECT_TRUE(RoutingTable(NodeId{}).closest(NodeId{}, 8).empty());
}

TEST(NodeIdMaker, HashesTheRandomNumberWithAFixedLabel) {
  EXPECT_EQ(make_node_id(1), make_node_id(1));
  EXPECT_NE(make_node_id(1), make_node_id(2));
  EXPECT_NE(make_node_id(), make_node_id());
  EXPECT_NE(random_node_id(), random_node_id());
}

}  // namespace
}  // namespace qb
