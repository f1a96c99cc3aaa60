#include "dht/routing_table.hpp"

#include <gtest/gtest.h>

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
  // Seen again: becomes the most recent, so the other one is replaced next.
  EXPECT_TRUE(table.insert(node(id_with(0x80, 1), 1)));
  EXPECT_TRUE(table.insert(node(id_with(0x80, 3), 3)));
  EXPECT_EQ(table.node_count(), 2u);
  auto all = table.closest(NodeId{}, 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, id_with(0x80, 1));
  EXPECT_EQ(all[1].id, id_with(0x80, 3));
  // A known id claimed from another address does not move the node.
  table.insert(node(id_with(0x80, 1), 999));
  EXPECT_EQ(table.closest(id_with(0x80, 1), 1)[0].addr.port, 1);
  table.insert(node(id_with(0x01)));
  EXPECT_EQ(table.node_count(), 3u);
  auto sizes = table.bucket_sizes();
  EXPECT_EQ(sizes[0], 2u);
  EXPECT_EQ(sizes[7], 1u);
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
