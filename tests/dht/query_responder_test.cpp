/*
 * Passes KRPC queries to answer_query and checks the replies, the nodes learned from senders, the
 * announce tokens and the discoveries handed on, all without a socket. The Responder fixture joins
 * a QueryResponder to a routing table, counters and two switches, one for admitting senders and
 * one for accepting discoveries. Its ask() decodes a datagram, has it answered and decodes the
 * reply; the source address and token window are plain arguments that a test can vary per query.
 * Answering can also add the sender to the table, so a test that needs a fixed table asks from a
 * private address.
 */
#include "dht/query_responder.hpp"

#include <gtest/gtest.h>

#include "dht/compact.hpp"
#include "dht/sample_messages.hpp"

namespace qb {
namespace {

using namespace std::literals;
namespace be = bencode;

NodeId filled(char c) {
  NodeId id;
  id.fill(static_cast<std::uint8_t>(c));
  return id;
}

std::string bytes(char c, std::size_t n = 20) { return std::string(n, c); }

// Meant for literals known to parse, as the result is dereferenced without a check.
NetAddress addr(std::string_view text) { return *NetAddress::parse(text); }

// The callbacks capture this, so a Responder must stay where it was built: in a copy they would
// still use the members of the first object.
struct Responder {
  Responder() {
    // Reads the flag at each call, so a test can refuse one query and admit the next on the same
    // fixture.
    r.admit = [this](const IpAddress&) { return admit_next; };
    r.table = std::make_shared<SharedRoutingTable>(filled('O'));
    r.stats = std::make_shared<CrawlerStats>();
    // Returning false stands for a channel that takes nothing more; the responder then counts a
    // queue drop and not an emitted discovery.
    r.offer_discovery = [this](Discovery d) {
      if (!channel_open) return false;
      offered.push_back(std::move(d));
      return true;
    };
    r.token_secret[0] = 42;
    // The same id the routing table was built with, so replies and bucket distances refer to one
    // node.
    r.own_id = filled('O');
  }

  // Sends the query and decodes whatever comes back.
  std::optional<KrpcMessage> ask(const std::string& datagram, std::string_view from = "100.64.1.1:6881",
                                 std::uint64_t window = 1000) {
    auto q = decode_krpc(datagram);
    EXPECT_TRUE(q) << datagram;
    auto reply = answer_query(r, *q, addr(from), window);
    // No reply is an expected outcome and comes back as nullopt; a reply that does not decode is a
    // test failure.
    if (!reply) return std::nullopt;
    auto m = decode_krpc(*reply);
    EXPECT_TRUE(m) << *reply;
    return *m;
  }

  std::size_t table_size() {
    std::lock_guard lock(r.table->mutex);
    return r.table->table.node_count();
  }

  QueryResponder r;
  bool admit_next = true;
  bool channel_open = true;
  std::vector<Discovery> offered;
};

// Arguments may come in any order, since the decoder accepts unsorted keys.
std::string query(std::string_view method, be::Dict args, std::string_view t = "tt") {
  return be::encode(be::Dict{{"a", std::move(args)}, {"q", method}, {"t", t}, {"y", "q"}});
}

// Computes the token the responder should issue, from the fixture's own secret. It depends on the
// address and the window but not on a port, so it holds for any source port of that address.
std::string token_for(const Responder& s, std::string_view ip, std::uint64_t window) {
  auto t = make_announce_token(s.r.token_secret, *IpAddress::parse(ip), window);
  return std::string(reinterpret_cast<const char*>(t.data()), t.size());
}

TEST(QueryResponder, PingAnswersOurIdAndLearnsRoutableSenders) {
  Responder s;
  auto reply = s.ask(query("ping", {{"id", bytes('a')}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, KrpcMessage::Kind::response);
  EXPECT_EQ(reply->t, "tt");
  EXPECT_EQ(reply->body.find_bytes("id"), bytes('O'));
  EXPECT_EQ(s.table_size(), 1u);
  EXPECT_EQ(s.r.stats->dht_nodes_known.load(), 1u);

  // A 19-byte id is answered but not learned; so is a sender at a loopback or private address.
  EXPECT_TRUE(s.ask(query("ping", {{"id", bytes('b', 19)}}), "100.64.1.2:6881"));
  EXPECT_TRUE(s.ask(query("ping", {{"id", bytes('c')}}), "10.0.0.1:6881"));
  EXPECT_TRUE(s.ask(query("ping", {{"id", bytes('d')}}), "127.0.0.1:6881"));
  // This address is routable, so the missing id alone keeps the sender out of the table; the ping
  // is still answered.
  EXPECT_TRUE(s.ask(query("ping", {}), "100.64.1.3:6881"));
  EXPECT_EQ(s.table_size(), 1u);
  EXPECT_EQ(s.r.stats->dht_nodes_known.load(), 1u);
}

TEST(QueryResponder, RefusedSendersGetSilenceAndAreNotLearned) {
  Responder s;
  s.admit_next = false;
  EXPECT_FALSE(s.ask(query("ping", {{"id", bytes('a')}})));
  // Admission comes before learning: the query has a full id and a routable source, yet nothing is
  // stored.
  EXPECT_EQ(s.table_size(), 0u);
  s.admit_next = true;
  // Responses and errors sent to us as if they were queries get no reply.
  EXPECT_FALSE(s.ask("d1:rd2:id20:" + bytes('a') + "e1:t2:tt1:y1:re"));
}

TEST(QueryResponder, TransactionIdIsEchoedExactly) {
  Responder s;
  for (std::string t : {""s, "a"s, "\x01\x02\x03\x04"s, bytes('x', 16)}) {
    auto reply = s.ask(query("ping", {{"id", bytes('a')}}, t));
    ASSERT_TRUE(reply) << t.size();
    EXPECT_EQ(reply->t, t);
  }
  // Sixteen bytes is the longest id echoed here. With 17 the query gets silence; a shortened id
  // would not match what the asker sent.
  EXPECT_FALSE(s.ask(query("ping", {{"id", bytes('a')}}, bytes('x', 17))));
}

TEST(QueryResponder, NodeQueriesAnswerTheNearestKnownNodes) {
  Responder s;
  // Ten nodes in ten buckets (own id 0x4f..): seven IPv4, three IPv6.
  std::vector<DhtNode> known;
  for (int i = 0; i < 10; ++i) {
    NodeId id = filled('O');
    // Flips bit i, counted from the top, so each id shares a prefix of different length with our
    // own. For i = 9 that is byte 1 and mask 0x80 >> 1 = 0x40, turning 0x4f into 0x0f.
    id[i / 8] ^= static_cast<std::uint8_t>(0x80 >> (i % 8));
    std::string a =
        i < 7 ? "100.64.2." + std::to_string(i + 1) + ":6881" : "[2001:db8::" + std::to_string(i) + "]:6881";
    known.push_back({addr(a), id});
  }
  add_routable_nodes(*s.r.table, known, *s.r.stats);
  EXPECT_EQ(s.r.stats->dht_nodes_known.load(), 10u);
  // Asks the table itself for the nearest eight, so the checks below cover how the reply is split
  // and encoded, not the distance order.
  auto expected = [&](const NodeId& target) {
    std::lock_guard lock(s.r.table->mutex);
    return s.r.table->table.closest(target, 8);
  };
  const std::string from = "10.0.0.9:6881";  // not learned, so the table stays as built

  NodeId target = known[9].id;
  auto found = s.ask(query("find_node", {{"id", bytes('z')}, {"target", id_bytes(target)}}), from);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->body.find_bytes("nodes"), compact_nodes_v4(expected(target)));
  EXPECT_EQ(found->body.find_bytes("nodes6"), compact_nodes_v6(expected(target)));
  // Measured from known[9], node i differs in bits i and 9, so a higher i is nearer. The nearest
  // eight are nodes 9 down to 2: three IPv6 (7 to 9) at 38 bytes and five IPv4 (2 to 6) at 26, or
  // 244 bytes together.
  EXPECT_EQ(found->body.find_bytes("nodes")->size() + found->body.find_bytes("nodes6")->size(), 5u * 26 + 3u * 38);

  auto peers = s.ask(query("get_peers", {{"id", bytes('z')}, {"info_hash", id_bytes(known[0].id)}}), from);
  ASSERT_TRUE(peers);
  // The token is bound to the asker's address and the window passed to ask(), whose default is
  // 1000.
  EXPECT_EQ(peers->body.find_bytes("token"), token_for(s, "10.0.0.9", 1000));
  EXPECT_EQ(peers->body.find("values"), nullptr);
  EXPECT_EQ(peers->body.find_bytes("nodes"), compact_nodes_v4(expected(known[0].id)));

  auto sampled = s.ask(query("sample_infohashes", {{"id", bytes('z')}, {"target", id_bytes(target)}}), from);
  ASSERT_TRUE(sampled);
  EXPECT_EQ(sampled->body.find_int("interval"), 300);
  EXPECT_EQ(sampled->body.find_int("num"), 0);
  EXPECT_EQ(sampled->body.find_bytes("samples"), "");
  EXPECT_EQ(sampled->body.find("nodes6"), nullptr);
  // The IPv6 nodes among the nearest eight are left out without being replaced, so this reply
  // carries five nodes although seven IPv4 nodes are known.
  EXPECT_EQ(sampled->body.find_bytes("nodes"), compact_nodes_v4(expected(target)));
  EXPECT_EQ(s.table_size(), 10u);

  // Only IPv4 nodes known, or none: "nodes6" is left out, "nodes" is there even when empty.
  Responder empty;
  auto none = empty.ask(query("find_node", {{"id", bytes('z')}, {"target", bytes('\x01')}}), from);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body.find_bytes("nodes"), "");
  EXPECT_EQ(none->body.find("nodes6"), nullptr);
}

TEST(QueryResponder, SampleReplyHoldsOnlyIpv4Nodes) {
  std::vector<DhtNode> nodes;
  for (int i = 0; i < 8; ++i)
    nodes.push_back({addr(i < 5 ? "1.2.3." + std::to_string(i) + ":1" : "[2001:db8::" + std::to_string(i) + "]:1"),
                     filled(static_cast<char>('a' + i))});
  auto reply = decode_krpc(encode_sample_infohashes_reply("xy", filled('O'), nodes));
  ASSERT_TRUE(reply);
  // Five of the eight nodes are IPv4, and 5 * 26 = 130.
  EXPECT_EQ(reply->body.find_bytes("nodes")->size(), 130u);
  std::vector<std::string> keys;
  for (const auto& e : *reply->body.as_dict()) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "interval", "nodes", "num", "samples"}));
}

TEST(QueryResponder, MalformedArgumentsAndUnknownMethods) {
  Responder s;
  struct Case {
    std::string datagram;
    std::optional<std::int64_t> error;  // nullopt: silence; 0: a response
  } cases[] = {
      {query("find_node", {{"id", bytes('a')}}), std::nullopt},
      {query("find_node", {{"id", bytes('a')}, {"target", bytes('t', 19)}}), std::nullopt},
      {query("sample_infohashes", {{"id", bytes('a')}, {"target", 5}}), std::nullopt},
      {query("get_peers", {{"id", bytes('a')}, {"info_hash", bytes('h', 21)}}), std::nullopt},
      {"d1:q9:find_node1:t2:tt1:y1:qe", std::nullopt},
      {query("vote", {{"id", bytes('v')}}), 204},
      {query("get", {{"id", bytes('g')}}), 204},
      {query("put", {{"id", bytes('p')}}), 204},
      {query("PING", {{"id", bytes('P')}}), 204},
  };
  // One fixture serves all the rows, so the senders' ids add up in its table; the size check after
  // the loop relies on that.
  for (const auto& c : cases) {
    auto reply = s.ask(c.datagram);
    if (!c.error) {
      EXPECT_FALSE(reply) << c.datagram;
      continue;
    }
    ASSERT_TRUE(reply) << c.datagram;
    EXPECT_EQ(reply->kind, KrpcMessage::Kind::error);
    EXPECT_EQ(reply->error_code, 204);
    EXPECT_EQ(reply->error_text, "Method unknown");
  }
  // Unknown methods still taught us their senders' ids.
  EXPECT_EQ(s.table_size(), 5u);
}

TEST(QueryResponder, AnnouncePeerChecksTheTokenFirst) {
  Responder s;
  const std::string good = token_for(s, "100.64.1.1", 1000);
  auto announce = [&](be::Dict args) {
    args.push_back({"id", bytes('a')});
    return query("announce_peer", std::move(args));
  };
  // The rows fix the order of checks. A missing or non-string token gets silence; a wrong one gets
  // 203 even when info_hash and port are absent as well; only with a good token are those two
  // looked at, and a bad value there is silence again. A nonzero implied_port takes the UDP source
  // port, so port 0 does no harm in that row, while implied_port 0 leaves the explicit port in
  // force.
  struct Case {
    std::string datagram;
    std::string from;
    std::uint64_t window;
    std::optional<std::int64_t> outcome;  // nullopt: silence; 0: "id"; else the error code
    std::optional<std::string> peer;      // the Discovery's one peer
  } cases[] = {
      {announce({{"info_hash", bytes('h')}, {"port", 6881}}), "100.64.1.1:7000", 1000, std::nullopt, {}},
      {announce({{"token", 5}, {"info_hash", bytes('h')}, {"port", 6881}}), "100.64.1.1:7000", 1000, std::nullopt, {}},
      {announce({{"token", good.substr(0, 7)}}), "100.64.1.1:7000", 1000, 203, {}},
      {announce({{"token", good}, {"info_hash", bytes('h')}, {"port", 6881}}), "100.64.1.2:7000", 1000, 203, {}},
      {announce({{"token", good}, {"info_hash", bytes('h')}, {"port", 6881}}), "100.64.1.1:7000", 1002, 203, {}},
      {announce({{"token", good}, {"port", 6881}}), "100.64.1.1:7000", 1000, std::nullopt, {}},
      {announce({{"token", good}, {"info_hash", bytes('h')}}), "100.64.1.1:7000", 1000, std::nullopt, {}},
      {announce({{"token", good}, {"info_hash", bytes('h')}, {"port", 0}}), "100.64.1.1:7000", 1000, std::nullopt, {}},
      {announce({{"token", good}, {"info_hash", bytes('h')}, {"port", 65536}}),
       "100.64.1.1:7000",
       1000,
       std::nullopt,
       {}},
      {announce({{"token", good}, {"info_hash", bytes('h')}, {"port", "6881"}}),
       "100.64.1.1:7000",
       1000,
       std::nullopt,
       {}},
      // Another source port of the same address, and the next window, are fine.
      {announce({{"token", good}, {"info_hash", bytes('h')}, {"port", 6881}}), "100.64.1.1:7000", 1001, 0,
       "100.64.1.1:6881"},
      {announce({{"token", good}, {"info_hash", bytes('h')}, {"implied_port", 1}, {"port", 0}}), "100.64.1.1:7001",
       1000, 0, "100.64.1.1:7001"},
      {announce({{"token", good}, {"info_hash", bytes('h')}, {"implied_port", 0}, {"port", 6881}}), "100.64.1.1:7002",
       1000, 0, "100.64.1.1:6881"},
      // Any sender may announce, routable or not: it names only itself.
      {announce({{"token", token_for(s, "10.1.1.1", 1000)}, {"info_hash", bytes('h')}, {"port", 1}}), "10.1.1.1:7000",
       1000, 0, "10.1.1.1:1"},
  };
  for (const auto& c : cases) {
    // Each row must start with an empty list, because the checks below expect exactly one
    // discovery or none.
    s.offered.clear();
    auto reply = s.ask(c.datagram, c.from, c.window);
    if (!c.outcome) {
      EXPECT_FALSE(reply) << c.datagram;
      EXPECT_TRUE(s.offered.empty());
      continue;
    }
    ASSERT_TRUE(reply) << c.datagram;
    if (*c.outcome == 0) {
      EXPECT_EQ(reply->kind, KrpcMessage::Kind::response);
      EXPECT_EQ(reply->body.find_bytes("id"), bytes('O'));
      ASSERT_EQ(s.offered.size(), 1u);
      EXPECT_EQ(s.offered[0].info_hash.as_bytes(), bytes('h'));
      ASSERT_EQ(s.offered[0].peers.size(), 1u);
      EXPECT_EQ(s.offered[0].peers[0].to_string(), *c.peer);
    } else {
      EXPECT_EQ(reply->error_code, 203) << c.datagram;
      EXPECT_EQ(reply->error_text, "Bad token");
      EXPECT_TRUE(s.offered.empty());
    }
  }
  // One for each of the four rows whose outcome is 0; refused announces move neither counter.
  EXPECT_EQ(s.r.stats->discoveries_emitted.load(), 4u);
  EXPECT_EQ(s.r.stats->queue_drops.load(), 0u);

  // A full channel: still answered, and only queue_drops moves.
  s.channel_open = false;
  auto reply = s.ask(announce({{"token", good}, {"info_hash", bytes('h')}, {"port", 6881}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, KrpcMessage::Kind::response);
  EXPECT_EQ(s.r.stats->discoveries_emitted.load(), 4u);
  // The announcer gets a normal response either way, so it cannot tell that its discovery was
  // dropped.
  EXPECT_EQ(s.r.stats->queue_drops.load(), 1u);
}

TEST(QueryResponder, ImpliedPortFromSourcePortZeroIsRefused) {
  Responder s;
  const std::string good = token_for(s, "100.64.1.1", 1000);
  auto announce =
      query("announce_peer",
            {{"id", bytes('a')}, {"implied_port", 1}, {"info_hash", bytes('h')}, {"port", 6881}, {"token", good}});
  // A peer at port 0 cannot be connected to: silence, as for an explicit port 0.
  EXPECT_FALSE(s.ask(announce, "100.64.1.1:0"));
  // With implied_port set, the usable port 6881 in the message is ignored and the source port 0
  // decides. The refusal comes before the discovery is offered, so it does not count as a queue
  // drop either.
  EXPECT_TRUE(s.offered.empty());
  EXPECT_EQ(s.r.stats->discoveries_emitted.load(), 0u);
  EXPECT_EQ(s.r.stats->queue_drops.load(), 0u);
}

}  // namespace
}  // namespace qb
