/*
 * Drives the crawler through whole runs: against a scripted network, where replies are set per
 * address, and through start_dht on real loopback sockets. The crawler learns nodes from the
 * bootstrap router, samples them and passes new hashes to a queue that the test drains. All of it
 * shares one io_context, which returns only when no work is left. A run therefore ends only if the
 * crawler does, by a stop request or a closed queue.
 */
#include "dht/crawler.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dht_harness.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::addr;
using test::FakeNet;
using test::hash_of;
using test::id_of;

// Entries without a port, with port 70000 or with an IPv6 address are skipped without failing the
// rest. A repeated address is kept.
TEST(Crawler, BootstrapAddressesAreResolvedInOrderIpv4Only) {
  asio::io_context ctx;
  std::vector<NetAddress> resolved;
  test::run_coroutine(ctx, [&]() -> asio::awaitable<void> {
    std::vector<std::string> routers = {"100.64.9.2:6881",  "no-port",         "[::1]:6881",
                                        "100.64.9.3:70000", "100.64.9.1:7000", "100.64.9.2:6881"};
    resolved = co_await resolve_bootstrap(routers);
  });
  EXPECT_EQ(resolved,
            (std::vector<NetAddress>{addr("100.64.9.2:6881"), addr("100.64.9.1:7000"), addr("100.64.9.2:6881")}));
}

struct CrawlBed : test::DhtBed {
  CrawlBed() {
    config.bootstrap_routers = {"100.64.9.1:6881"};
    config.crawl_interval_millis = 5;
    config.query_concurrency = 4;
    // An hour outlasts any run here, so a node is sampled at most once unless a test lowers this.
    config.sample_revisit_min_seconds = 3600;
    hashes = std::make_shared<HashQueue>(100);
  }
  std::shared_ptr<HashQueue> hashes;
};

// A, B and D answer with 3 + 2 + 2 = 7 hashes. Hash 1 comes from A and D, hash 2 from A and B,
// which leaves five distinct ones. C is asked as well but answers with an error, hence four sample
// queries and three sample replies.
TEST(Crawler, SamplesKnownNodesAndQueuesEachNewHashOnce) {
  CrawlBed b;
  // The router knows A, B and C; C has no BEP 51 but knows D. A and D repeat a hash of B's.
  b.net.node("100.64.9.1:6881").nodes = {
      DhtNode{addr("100.64.1.1:6881"), id_of(0x11)}, DhtNode{addr("100.64.1.2:6881"), id_of(0x12)},
      DhtNode{addr("100.64.1.3:6881"), id_of(0x13)}, DhtNode{addr("10.1.1.1:6881"), id_of(0x14)}};
  auto& a = b.net.node("100.64.1.1:6881");
  a.id = id_of(0x11);
  a.samples = {hash_of(1), hash_of(2), hash_of(3)};
  auto& nb = b.net.node("100.64.1.2:6881");  // answers without a valid id
  nb.samples = {hash_of(2), hash_of(4)};
  auto& c = b.net.node("100.64.1.3:6881");
  c.samples_supported = false;
  c.nodes = {DhtNode{addr("100.64.1.4:6881"), id_of(0x15)}};
  auto& d = b.net.node("100.64.1.4:6881");
  d.id = id_of(0x15);
  d.samples = {hash_of(5), hash_of(1)};

  std::map<std::uint32_t, std::optional<DhtNode>> queued;
  std::stop_source stop;
  // Nothing runs yet; the crawler starts when run_coroutine below runs the context.
  asio::co_spawn(b.ctx, run_crawler(b.config, b.socket, b.table, b.hashes, b.stats, id_of(0xee), stop.get_token()),
                 asio::detached);
  test::run_coroutine(b.ctx, [&]() -> asio::awaitable<void> {
    // The deadline turns a missing hash or query into failed checks instead of an endless loop.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline &&
           (queued.size() < 5 || b.stats->samples_received.load() < 3 || b.net.sent_count("find_node") < 2)) {
      // Receiving only while the queue has items keeps this coroutine from waiting on an empty
      // queue past the deadline.
      while (b.hashes->size() > 0) {
        auto item = co_await b.hashes->receive();
        // hash_of stores the low byte of its number first, so this gives the number back for
        // values below 256.
        std::uint32_t n = item->info_hash.bytes[0];
        EXPECT_FALSE(queued.count(n)) << "queued twice: " << n;
        queued[n] = item->source;
      }
      co_await test::yield_to(b.ctx);
    }
    stop.request_stop();
  });
  ASSERT_EQ(queued.size(), 5u);
  EXPECT_EQ(b.stats->samples_received.load(), 3u);
  EXPECT_EQ(b.stats->hashes_sampled.load(), 7u);
  EXPECT_EQ(b.stats->hashes_unique.load(), 5u);
  // The source is the sampled node when its reply carried an id.
  EXPECT_EQ(queued[3], (DhtNode{addr("100.64.1.1:6881"), id_of(0x11)}));
  EXPECT_EQ(queued[4], std::nullopt);
  EXPECT_EQ(queued[5], (DhtNode{addr("100.64.1.4:6881"), id_of(0x15)}));
  // The unroutable node from the router was never stored, so never asked; nobody was asked twice to sample.
  for (const auto& [to, method] : b.net.sent()) EXPECT_NE(to, "10.1.1.1:6881");
  EXPECT_EQ(b.net.sent_count("sample_infohashes"), 4u);
}

// No stop is requested, so the closed queue alone must end the crawler. The hash is counted before
// it is refused. With both waiting times at 0 nothing holds the node back, so a count of 1 shows
// that the crawler ended at the first refusal.
TEST(Crawler, EndsWhenTheHashQueueIsClosed) {
  CrawlBed b;
  b.config.seen_hash_ttl_hours = 0;
  b.config.sample_revisit_min_seconds = 0;
  b.net.node("100.64.9.1:6881").nodes = {DhtNode{addr("100.64.1.1:6881"), id_of(0x11)}};
  auto& a = b.net.node("100.64.1.1:6881");
  a.id = id_of(0x11);
  a.samples = {hash_of(1)};
  a.interval = 0;
  b.hashes->close();
  test::run_coroutine(b.ctx, [&]() -> asio::awaitable<void> {
    co_await run_crawler(b.config, b.socket, b.table, b.hashes, b.stats, id_of(0xee));
  });
  EXPECT_EQ(b.stats->hashes_unique.load(), 1u);
  EXPECT_EQ(b.socket->pending_count(), 0u);
}

TEST(StartDht, BindFailureCarriesItsContext) {
  asio::io_context ctx;
  auto first =
      DhtSocket::bind(ctx.get_executor(), addr("127.0.0.1:0"), DhtSocket::Options{}, std::make_shared<CrawlerStats>());
  ASSERT_TRUE(first);
  DhtConfig config;
  // Port 0 let the system choose, so the real address is read back. `first` stays open, which
  // makes the second bind fail; 98 is the Linux number for an address in use.
  config.bind = *NetAddress::parse((*first)->local_address()->to_string());
  auto started = start_dht(ctx.get_executor(), config, std::make_shared<CrawlerStats>());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "failed to start DHT listener");
  EXPECT_EQ(started.error().causes(),
            (std::vector<std::string>{"could not bind DHT UDP socket", "Address already in use (os error 98)"}));
}

TEST(StartDht, AnswersQueriesAndRunsOutWhenStopped) {
  asio::io_context ctx;
  asio::ip::udp::socket client(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port;
  {
    // Binding to port 0 finds a free port, and the block closes the probe so that start_dht can
    // bind it. The port must be known beforehand because the client sends to it.
    asio::ip::udp::socket probe(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  DhtConfig config;
  config.bind = *NetAddress::parse("127.0.0.1:" + std::to_string(port));
  // Without routers the crawler has nobody to contact, so the test stays on loopback.
  config.bootstrap_routers.clear();
  auto stats = std::make_shared<CrawlerStats>();
  std::stop_source stop;
  auto discoveries = start_dht(ctx.get_executor(), config, stats, stop.get_token());
  ASSERT_TRUE(discoveries) << discoveries.error().report();
  std::optional<KrpcMessage> pong;
  test::run_coroutine(ctx, [&]() -> asio::awaitable<void> {
    std::string ping = encode_krpc_query({'p', 'p'}, "ping", {{"id", std::string(20, 'c')}});
    // The listener is bound already, so the datagram waits in its socket buffer until the context
    // gets to it.
    client.send_to(asio::buffer(ping), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::vector<char> buf(2048);
    asio::ip::udp::endpoint from;
    std::size_t n = co_await client.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    auto reply = decode_krpc({buf.data(), n});
    if (reply) pong = std::move(*reply);
    // Stopping closes the socket and the channels and ends the crawler: the context runs dry by itself.
    stop.request_stop();
  });
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->t, "pp");
  EXPECT_EQ(pong->body.find_bytes("id")->size(), 20u);
  // The loopback sender was answered but not learned.
  EXPECT_EQ(stats->dht_nodes_known.load(), 0u);
  EXPECT_TRUE((*discoveries)->is_closed());
}

}  // namespace
}  // namespace qb
