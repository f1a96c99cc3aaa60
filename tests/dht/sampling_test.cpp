/*
 * Runs sample_node and refresh_from_bootstrap as coroutines against a fake network whose nodes are
 * scripted per address. The tests check three things: the outcome, the counters in the shared
 * stats, and the exact list of queries the network recorded. That list shows when sample_node
 * falls back to find_node and that the bootstrap goes through its routers in the order given.
 */
#include "dht/sampling.hpp"

#include <gtest/gtest.h>

#include "dht_harness.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using test::addr;
using test::FakeNet;
using test::hash_of;
using test::id_of;

struct Sampler : test::DhtBed {
  // Runs one sample_node call and hands back its outcome. The coroutine writes to out by
  // reference, so it has to finish before run_coroutine returns; if it never ran, the caller would
  // get the "not run" error. The address returned beside the outcome must be the one asked.
  SampleOutcome sample(std::string_view node) {
    SampleOutcome out = Error("not run");
    test::run_coroutine(ctx, [&]() -> asio::awaitable<void> {
      auto [sampled, outcome] = co_await sample_node(addr(node), socket, id_of(0xee), id_of(0x77));
      EXPECT_EQ(sampled, addr(node));
      out = std::move(outcome);
    });
    return out;
  }
};

TEST(SampleNode, SamplesOrTheFindNodeFallback) {
  Sampler s;
  auto& good = s.net.node("100.64.1.1:6881");
  good.id = id_of(0x11);
  good.samples = {hash_of(1), hash_of(2)};
  good.interval = 60;
  auto samples = s.sample("100.64.1.1:6881");
  ASSERT_TRUE(std::holds_alternative<SampleResponse>(samples));
  EXPECT_EQ(std::get<SampleResponse>(samples).samples.size(), 2u);
  EXPECT_EQ(std::get<SampleResponse>(samples).interval, 60u);

  // An empty sample is a valid answer, not a reason to fall back.
  s.net.node("100.64.1.6:6881").samples = {};
  EXPECT_TRUE(std::holds_alternative<SampleResponse>(s.sample("100.64.1.6:6881")));

  // No BEP 51 (error 204): the same node is asked find_node.
  auto& old = s.net.node("100.64.1.2:6881");
  old.samples_supported = false;
  old.nodes = {DhtNode{addr("100.64.9.9:6881"), id_of(0x99)}};
  auto nodes = s.sample("100.64.1.2:6881");
  ASSERT_TRUE(std::holds_alternative<std::vector<DhtNode>>(nodes));
  EXPECT_EQ(std::get<std::vector<DhtNode>>(nodes).size(), 1u);

  // Malformed samples (45 bytes) also lead to find_node; no nodes there either is a failure with its reason.
  auto& broken = s.net.node("100.64.1.3:6881");
  // Answers by method, so one node can fail both steps: malformed samples first, then a find_node
  // reply with an id but no nodes. The error reported is the one from the second step.
  broken.custom = [](const KrpcMessage& q) -> std::optional<std::string> {
    if (q.method == "sample_infohashes") return encode_krpc_response(q.t, {{"samples", std::string(45, 's')}});
    return encode_krpc_response(q.t, {{"id", std::string(20, 'i')}});
  };
  auto failed = s.sample("100.64.1.3:6881");
  ASSERT_TRUE(std::holds_alternative<Error>(failed));
  EXPECT_EQ(std::get<Error>(failed).message(), "find_node response contained no nodes");

  s.net.node("100.64.1.4:6881").silent = true;
  EXPECT_TRUE(std::holds_alternative<Error>(s.sample("100.64.1.4:6881")));
  // The silent node accounts for both timeouts, one for sample_infohashes and one for find_node:
  // silence leads to the fallback too.
  EXPECT_EQ(s.stats->dht_timeouts.load(), 2u);

  // The full sequence is compared, so a retry or a needless find_node would fail here. The two
  // nodes with valid samples, empty or not, are asked once, the other three twice.
  auto sent = s.net.sent();
  std::vector<std::pair<std::string, std::string>> expected = {
      {"100.64.1.1:6881", "sample_infohashes"}, {"100.64.1.6:6881", "sample_infohashes"},
      {"100.64.1.2:6881", "sample_infohashes"}, {"100.64.1.2:6881", "find_node"},
      {"100.64.1.3:6881", "sample_infohashes"}, {"100.64.1.3:6881", "find_node"},
      {"100.64.1.4:6881", "sample_infohashes"}, {"100.64.1.4:6881", "find_node"}};
  EXPECT_EQ(sent, expected);
}

TEST(RefreshFromBootstrap, AsksEachRouterInTurnAndKeepsRoutableNodes) {
  Sampler s;
  s.net.node("100.64.9.1:6881").nodes = {DhtNode{addr("100.64.1.1:6881"), id_of(0x11)},
                                         DhtNode{addr("192.168.1.1:6881"), id_of(0x12)},
                                         DhtNode{addr("100.64.1.2:0"), id_of(0x13)}};
  // Neither a silent router nor one whose reply has no nodes ends the round, since the fourth
  // router is still asked.
  s.net.node("100.64.9.2:6881").silent = true;
  s.net.node("100.64.9.3:6881").custom = [](const KrpcMessage& q) {
    return std::optional<std::string>(encode_krpc_response(q.t, {{"id", std::string(20, 'r')}}));
  };
  s.net.node("100.64.9.4:6881").nodes = {DhtNode{addr("100.64.1.3:6881"), id_of(0x14)}};
  auto table = std::make_shared<SharedRoutingTable>(id_of(0xff));
  std::vector<NetAddress> routers = {addr("100.64.9.1:6881"), addr("100.64.9.2:6881"), addr("100.64.9.3:6881"),
                                     addr("100.64.9.4:6881")};
  test::run_coroutine(s.ctx, [&]() -> asio::awaitable<void> {
    co_await refresh_from_bootstrap(s.socket, table, routers, id_of(0xee), s.stats);
    // With no routers the call must send nothing and leave the table alone, so the counts below
    // are those of the first call.
    co_await refresh_from_bootstrap(s.socket, table, std::vector<NetAddress>(), id_of(0xee), s.stats);
  });
  EXPECT_EQ(table->table.node_count(), 2u);
  EXPECT_EQ(s.stats->dht_nodes_known.load(), 2u);
  auto sent = s.net.sent();
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i].first, routers[i].to_string());
    EXPECT_EQ(sent[i].second, "find_node");
  }
}

}  // namespace
}  // namespace qb
