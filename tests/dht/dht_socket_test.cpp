/*
 * Exercises DhtSocket over loopback UDP and, in one test, over an injected sender, checking how
 * replies are paired with queries, how a wait ends and what the counters record. Each test owns
 * one io_context shared by its sockets, its hand-played peers and the test coroutine, and declares
 * it first so that it outlives them. A socket gets its query handler, then its receive loop, and
 * only then do queries start inside run_coroutine. Tests that start a receive loop close that
 * socket as the coroutine's last step and read the final counters after run_coroutine returns.
 */
#include "dht/dht_socket.hpp"

#include <set>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_address.hpp"
#include "dht_harness.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::addr;
using test::run_coroutine;

// 100000 queries per second is one every 10 microseconds, so even 64 queries at once need only
// about 0.64 ms of the rate and pacing stays out of the timing checks.
DhtSocket::Options quick(std::chrono::milliseconds timeout = 300ms) {
  DhtSocket::Options o;
  o.query_timeout = timeout;
  o.queries_per_second = 100000;
  return o;
}

// Port 0 lets the system pick a free port, so callers must ask local_address() for the real one.
// The caller keeps its own shared_ptr to the stats and reads the counters through it.
std::shared_ptr<DhtSocket> bound(asio::io_context& ctx, std::shared_ptr<CrawlerStats> stats,
                                 DhtSocket::Options options = quick()) {
  auto s = DhtSocket::bind(ctx.get_executor(), addr("127.0.0.1:0"), options, std::move(stats));
  EXPECT_TRUE(s) << s.error().message();
  return *s;
}

// The socket picks the transaction id and hands it to this callback, so a test learns the id only
// from the datagram that arrives.
QueryEncoder ping_encoder() {
  return [](const TransactionId& tid) { return encode_krpc_query(tid, "ping", {{"id", std::string(20, 'q')}}); };
}

// A plain UDP socket playing a remote node by hand.
struct RawPeer {
  explicit RawPeer(asio::io_context& ctx) : socket(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  NetAddress address() const { return from_udp(socket.local_endpoint()); }
  // Hands back the sender's endpoint with the message, because a scripted reply must go to exactly
  // that endpoint. Datagrams that arrive before the call wait in the system's socket buffer, which
  // lets a test stay silent first and read the query later.
  asio::awaitable<std::pair<KrpcMessage, udp::endpoint>> receive() {
    std::vector<char> buf(9000);
    udp::endpoint from;
    std::size_t n = co_await socket.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    auto m = decode_krpc({buf.data(), n});
    EXPECT_TRUE(m);
    co_return std::pair{*m, from};
  }
  void send(const std::string& bytes, const udp::endpoint& to) { socket.send_to(asio::buffer(bytes), to); }
  udp::socket socket;
};

TEST(DhtSocket, QueryIsAnsweredByTheInstalledHandler) {
  asio::io_context ctx;
  auto stats_a = std::make_shared<CrawlerStats>();
  auto stats_b = std::make_shared<CrawlerStats>();
  auto a = bound(ctx, stats_a);
  auto b = bound(ctx, stats_b);
  std::vector<TransactionId> seen_tids;
  b->set_query_handler(std::make_shared<const QueryHandler>([&](const KrpcMessage& q, const NetAddress& from) {
    seen_tids.push_back(q.tid);
    // Queries leave from the same socket that receives replies, so the source seen here is a's
    // bound address.
    EXPECT_EQ(from, *a->local_address());
    return std::optional<std::string>(encode_krpc_response(q.t, {{"id", std::string(20, 'b')}}));
  }));
  a->spawn_receive_loop();
  b->spawn_receive_loop();
  run_coroutine(ctx, [&]() -> asio::awaitable<void> {
    auto reply = co_await a->send_query(*b->local_address(), ping_encoder());
    EXPECT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->kind, KrpcMessage::Kind::response);
    EXPECT_EQ(reply->body.find_bytes("id"), std::string(20, 'b'));
    a->close();
    b->close();
  });
  EXPECT_EQ(seen_tids.size(), 1u);
  EXPECT_EQ(stats_a->dht_queries.load(), 1u);
  EXPECT_EQ(stats_a->dht_responses.load(), 1u);
  EXPECT_EQ(stats_a->dht_timeouts.load(), 0u);
  // dht_queries counts queries sent: b received and answered one, yet its own counter stays at
  // zero.
  EXPECT_EQ(stats_b->dht_queries.load(), 0u);
  EXPECT_EQ(a->pending_count(), 0u);
}

TEST(DhtSocket, RepliesMatchOnTransactionIdAndSource) {
  asio::io_context ctx;
  auto stats = std::make_shared<CrawlerStats>();
  auto a = bound(ctx, stats);
  a->spawn_receive_loop();
  RawPeer node(ctx), stranger(ctx);
  run_coroutine(ctx, [&]() -> asio::awaitable<void> {
    // Many queries waiting at once never share an id.
    constexpr int count = 64;
    int answered = 0;
    for (int i = 0; i < count; ++i)
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            auto r = co_await a->send_query(node.address(), ping_encoder());
            answered += r.has_value();
          },
          asio::detached);
    std::set<std::string> tids;
    std::vector<std::pair<KrpcMessage, udp::endpoint>> queries;
    for (int i = 0; i < count; ++i) {
      auto q = co_await node.receive();
      // The ids on the wire are the raw two bytes; 64 distinct strings in the set mean no two
      // waiting queries share one.
      EXPECT_EQ(q.first.t.size(), 2u);
      tids.insert(q.first.t);
      queries.push_back(q);
    }
    EXPECT_EQ(tids.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(a->pending_count(), static_cast<std::size_t>(count));
    // The right id from the wrong address is dropped; the query keeps waiting for the real reply.
    stranger.send(encode_krpc_response(queries[0].first.t, {{"id", "x"}}), queries[0].second);
    // An id nobody waits for is dropped too.
    node.send(encode_krpc_response("zz", {{"id", "x"}}), queries[0].second);
    // Long enough for both stray datagrams to arrive over loopback, yet well inside the 300 ms
    // timeout from quick(). A longer sleep would let the queries expire and pending_count() would
    // fall for the wrong reason.
    co_await async::sleep_for(50ms, std::stop_token());
    EXPECT_EQ(a->pending_count(), static_cast<std::size_t>(count));
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(stats->dht_responses.load(), 0u);
    for (auto& [q, from] : queries) node.send(encode_krpc_response(q.t, {{"id", "n"}}), from);
    while (answered < count) co_await test::yield_to(ctx);
    a->close();
  });
  // The socket was sent 66 responses, but only the 64 that matched a waiting query are counted.
  EXPECT_EQ(stats->dht_responses.load(), 64u);
  EXPECT_EQ(a->pending_count(), 0u);
}

TEST(DhtSocket, TimeoutsLateRepliesAndErrors) {
  asio::io_context ctx;
  auto stats = std::make_shared<CrawlerStats>();
  auto a = bound(ctx, stats, quick(100ms));
  a->spawn_receive_loop();
  RawPeer node(ctx);
  run_coroutine(ctx, [&]() -> asio::awaitable<void> {
    // Nobody reads the node's socket yet, so the query waits out its full 100 ms; its datagram
    // stays buffered for the receive() below.
    auto silent = co_await a->send_query(node.address(), ping_encoder());
    EXPECT_FALSE(silent);
    EXPECT_EQ(stats->dht_timeouts.load(), 1u);
    EXPECT_EQ(a->pending_count(), 0u);
    // The reply to the timed-out query arrives late: dropped, not counted.
    auto [late, from] = co_await node.receive();
    // Id and address both match the query; only its pending entry is gone. The effect shows in the
    // final count, where dht_responses is 1 and not 2.
    node.send(encode_krpc_response(late.t, {{"id", "n"}}), from);

    // A KRPC error answers its query like a response does.
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto [q, f] = co_await node.receive();
          node.send(encode_krpc_error(q.t, 202, "Server Error"), f);
        },
        asio::detached);
    // The answering coroutine has to be spawned before this line, since the test coroutine is
    // suspended here until the reply comes.
    auto error = co_await a->send_query(node.address(), ping_encoder());
    EXPECT_TRUE(error);
    EXPECT_EQ(error->kind, KrpcMessage::Kind::error);
    EXPECT_EQ(error->error_code, 202);
    a->close();
  });
  EXPECT_EQ(stats->dht_responses.load(), 1u);
  EXPECT_EQ(stats->dht_queries.load(), 2u);
}

TEST(DhtSocket, BoundedWaitingCancellationAndSendErrors) {
  asio::io_context ctx;
  auto stats = std::make_shared<CrawlerStats>();
  int send_error = 0;
  // The 5 s timeout is far longer than the test should run, so a query that ends here was
  // cancelled or refused, not expired.
  auto options = quick(5s);
  options.max_pending = 2;
  // Replaces the real socket: nothing is transmitted and no reply can come. A failed send is
  // reported by returning false with the errno value in e; send_error is read at each call, so the
  // test can switch failure on midway.
  auto s = DhtSocket::with_sender(ctx.get_executor(), options, stats, [&](std::string_view, const NetAddress&, int& e) {
    e = send_error;
    return send_error == 0;
  });
  run_coroutine(ctx, [&]() -> asio::awaitable<void> {
    std::stop_source stop;
    int finished = 0;
    std::vector<std::string> failures;
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            auto r = co_await s->send_query(addr("100.64.0.9:1"), ping_encoder(), stop.get_token());
            failures.push_back(r ? "" : r.error().message());
            ++finished;
          },
          asio::detached);
    while (s->pending_count() < 2) co_await test::yield_to(ctx);
    auto refused = co_await s->send_query(addr("100.64.0.9:1"), ping_encoder());
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "too many in-flight DHT queries");
    // The refused query is counted too: two waiting plus one turned away at max_pending = 2 gives
    // 3.
    EXPECT_EQ(stats->dht_queries.load(), 3u);
    // Cancelling the waiting queries removes their entries at once.
    stop.request_stop();
    while (finished < 2) co_await test::yield_to(ctx);
    EXPECT_EQ(s->pending_count(), 0u);
    EXPECT_EQ(failures, (std::vector<std::string>{"DHT query cancelled", "DHT query cancelled"}));
    EXPECT_EQ(stats->dht_timeouts.load(), 0u);

    send_error = ENETUNREACH;
    auto unsent = co_await s->send_query(addr("100.64.0.9:1"), ping_encoder());
    EXPECT_FALSE(unsent);
    EXPECT_EQ(unsent.error().message(), "Network is unreachable (os error 101)");
    // A failed send takes its entry out at once; left in place, it would hold one of the two slots
    // until the timeout.
    EXPECT_EQ(s->pending_count(), 0u);
  });
  EXPECT_EQ(stats->dht_timeouts.load(), 0u);
}

TEST(DhtSocket, ReceiveLoopDropsWhatDoesNotDecodeAndEchoesShortIds) {
  asio::io_context ctx;
  auto stats = std::make_shared<CrawlerStats>();
  auto a = bound(ctx, stats);
  std::vector<KrpcMessage> handled;
  a->set_query_handler(std::make_shared<const QueryHandler>([&](const KrpcMessage& q, const NetAddress&) {
    handled.push_back(q);
    return std::optional<std::string>(encode_krpc_response(q.t, {{"id", std::string(20, 'a')}}));
  }));
  a->spawn_receive_loop();
  RawPeer peer(ctx);
  udp::endpoint a_endpoint(asio::ip::make_address("127.0.0.1"), a->local_address()->port);
  run_coroutine(ctx, [&]() -> asio::awaitable<void> {
    peer.send("not bencode", a_endpoint);
    // A datagram longer than the receive buffer is cut to 8192 bytes and then fails to decode.
    std::string big =
        "d1:ad2:id20:" + std::string(20, 'i') + "1:x8950:" + std::string(8950, 'x') + "e1:q4:ping1:t2:bb1:y1:qe";
    // The parts add up to 12 + 20 + 8 + 8950 + 24 = 9014 bytes. The message is valid when whole,
    // so the cut is what makes it undecodable: only 8152 of the announced 8950 bytes of "x"
    // remain.
    EXPECT_GT(big.size(), 9000u);
    peer.send(big, a_endpoint);
    peer.send("d1:ad2:id20:" + std::string(20, 'i') + "e1:q4:ping1:t1:z1:y1:qe", a_endpoint);
    // The first reply to come back is for the third datagram, which shows that the loop went on
    // after the two it dropped.
    auto [reply, from] = co_await peer.receive();
    EXPECT_EQ(reply.t, "z");
    a->close();
  });
  ASSERT_EQ(handled.size(), 1u);
  // The two forms of the id differ here: tid is padded to {'z', 0}, while the handler echoes q.t
  // and so returns the single byte "z".
  EXPECT_EQ(handled[0].tid, (TransactionId{'z', 0}));
}

}  // namespace
}  // namespace qb
