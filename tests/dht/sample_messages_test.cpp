/*
 * Pins the bytes of the sampling, find_node and get_peers queries and the way their replies are
 * read. Queries are encoded, decoded again and compared as bencoded arguments. Replies are built
 * as dictionaries, sent through the KRPC encoder and decoder, and handed to the parsers, whose
 * results or exact error messages are checked. The parsers tolerate a bad optional field but
 * refuse a reply that lacks what the caller asked for.
 */
#include "dht/sample_messages.hpp"

#include <gtest/gtest.h>

#include "dht/compact.hpp"

namespace qb {
namespace {

using namespace std::literals;
namespace be = bencode;

// The body makes a full trip through the encoder and decoder, so the parsers see a message in the
// form a real reply would have. EXPECT is used because gtest's ASSERT macros cannot return from a
// function that yields a value.
KrpcMessage response(be::Dict body) {
  auto m = decode_krpc(encode_krpc_response("aa", std::move(body)));
  EXPECT_TRUE(m);
  return *m;
}

KrpcMessage error_reply() { return *decode_krpc(encode_krpc_error("aa", 204, "Method unknown")); }

// One compact node entry whose 20 id bytes all equal the given character. The address family picks
// the form: 20 + 4 + 2 = 26 bytes for IPv4, 20 + 16 + 2 = 38 for IPv6.
std::string node_bytes(char id, std::string_view ip_port) {
  DhtNode n{*NetAddress::parse(ip_port), {}};
  n.id.fill(static_cast<std::uint8_t>(id));
  return n.addr.ip.v6 ? compact_nodes_v6({n}) : compact_nodes_v4({n});
}

TEST(SampleMessages, QueriesCarryExactlyTheirKeys) {
  NodeId own, target;
  own.fill('o');
  target.fill('t');
  auto q = decode_krpc(encode_sample_infohashes_query({1, 2}, own, target));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->method, "sample_infohashes");
  // Comparing the whole encoding also catches an extra key: unlike the two queries below, this one
  // carries no "want".
  EXPECT_EQ(be::encode(*q->args), "d2:id20:" + std::string(20, 'o') + "6:target20:" + std::string(20, 't') + "e");
  auto f = decode_krpc(encode_find_node_query({1, 2}, own, target));
  EXPECT_EQ(be::encode(*f->args),
            "d2:id20:" + std::string(20, 'o') + "6:target20:" + std::string(20, 't') + "4:wantl2:n4ee");
  InfoHash h;
  h.bytes.fill('h');
  auto g = decode_krpc(encode_get_peers_query({1, 2}, own, h));
  EXPECT_EQ(g->method, "get_peers");
  EXPECT_EQ(be::encode(*g->args),
            "d2:id20:" + std::string(20, 'o') + "9:info_hash20:" + std::string(20, 'h') + "4:wantl2:n4ee");
  // The transaction id {1, 2} travels as two raw bytes, not as digits.
  EXPECT_EQ(g->t, "\x01\x02");
}

TEST(SampleMessages, SampleResponseReading) {
  const std::string two = std::string(20, 'a') + std::string(20, 'b');
  auto ok = parse_sample_response(response(
      {{"id", std::string(20, 'i')}, {"interval", 60}, {"samples", two}, {"nodes", node_bytes('n', "1.2.3.4:5")}}));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->samples.size(), 2u);
  EXPECT_EQ(ok->samples[1].as_bytes(), std::string(20, 'b'));
  EXPECT_EQ(ok->interval, 60u);
  ASSERT_TRUE(ok->id);
  ASSERT_EQ(ok->nodes.size(), 1u);
  EXPECT_EQ(ok->nodes[0].addr.to_string(), "1.2.3.4:5");

  // An empty samples string is a valid answer, unlike a missing one. Without an interval the
  // parser falls back to 300, and a missing id is not an error.
  auto empty = parse_sample_response(response({{"samples", ""}}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->samples.empty());
  EXPECT_EQ(empty->interval, 300u);
  EXPECT_FALSE(empty->id);

  // Integers from 0 to 4294967295 are accepted and capped at 21600, so 21601 gives 21600. A
  // negative number, one past 32 bits or a string counts as absent and gives 300.
  struct Interval {
    be::Value value;
    std::uint32_t expected;
  } intervals[] = {{0, 0},     {21600, 21600}, {21601, 21600}, {-5, 300}, {4294967295LL, 21600}, {4294967296LL, 300},
                   {"60", 300}};
  for (const auto& c : intervals) {
    auto r = parse_sample_response(response({{"samples", ""}, {"interval", c.value}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->interval, c.expected) << be::encode(c.value);
  }
  // An id that is not exactly 20 bytes is dropped, while the rest of the reply still parses.
  for (std::size_t n : {19u, 21u})
    EXPECT_FALSE(parse_sample_response(response({{"samples", ""}, {"id", std::string(n, 'i')}}))->id);

  // The 45-byte row is two hashes of 20 bytes and 5 left over; such a string is refused whole
  // rather than cut to two samples.
  struct Bad {
    KrpcMessage reply;
    const char* message;
  } bad[] = {
      {error_reply(), "sample_infohashes returned a non-response"},
      {response({{"id", std::string(20, 'i')}}), "sample_infohashes response omitted samples"},
      {response({{"samples", 5}}), "sample_infohashes response omitted samples"},
      {response({{"samples", std::string(45, 's')}}), "sample_infohashes returned malformed samples"},
  };
  for (const auto& c : bad) {
    auto r = parse_sample_response(c.reply);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The first of repeated keys counts.
  auto first = parse_sample_response(*decode_krpc("d1:rd7:samples0:7:samples3:abce1:t2:aa1:y1:re"));
  // The second samples value has 3 bytes and would be malformed, so success shows that the first
  // one was read.
  ASSERT_TRUE(first);
}

TEST(SampleMessages, FindNodeResponseNeedsNodes) {
  std::string v4 = node_bytes('a', "1.2.3.4:5");
  // The nodes string has 26 + 26 + 1 = 53 bytes: two whole entries, repeated ones included, and a
  // stray byte that is ignored. The nodes6 entry comes after them, at index 2.
  auto nodes = parse_find_node_response(response({{"nodes", v4 + v4 + "x"}, {"nodes6", node_bytes('b', "[::2]:6")}}));
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[2].addr.to_string(), "[::2]:6");
  auto none = parse_find_node_response(response({{"id", std::string(20, 'i')}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "find_node response contained no nodes");
  // One byte short of an entry leaves no node at all, which is the same error as a reply without
  // the key.
  auto short_only = parse_find_node_response(response({{"nodes", v4.substr(0, 25)}}));
  EXPECT_EQ(short_only.error().message(), "find_node response contained no nodes");
  EXPECT_EQ(parse_find_node_response(error_reply()).error().message(), "find_node returned a non-response");
}

TEST(SampleMessages, GetPeersResponseGivesPeersOrNodes) {
  std::string v4 = node_bytes('a', "1.2.3.4:5");
  std::string v6 = node_bytes('b', "[::2]:6");
  // Only the 6-byte and 18-byte strings in values are peers; the 5-byte string and the number are
  // skipped without failing the reply. The port bytes 1a e1 are 0x1ae1 = 6881. Once peers are
  // found, nodes is left unread.
  auto peers = parse_get_peers_response(
      response({{"token", "tok"},
                {"values", be::List{"\x01\x02\x03\x04\x1a\xe1"s, "short", std::string(18, '\x01'), 7}},
                {"nodes", v4}}));
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->has_peers);
  ASSERT_EQ(peers->peers.size(), 2u);
  EXPECT_EQ(peers->peers[0].to_string(), "1.2.3.4:6881");
  EXPECT_TRUE(peers->nodes.empty());

  // "nodes" wins over "nodes6"; "nodes6" alone is read when "nodes" is absent.
  auto nodes = parse_get_peers_response(response({{"token", "t"}, {"nodes", v4}, {"nodes6", v6}}));
  ASSERT_TRUE(nodes);
  EXPECT_FALSE(nodes->has_peers);
  ASSERT_EQ(nodes->nodes.size(), 1u);
  auto six = parse_get_peers_response(response({{"token", "t"}, {"nodes6", v6}}));
  ASSERT_EQ(six->nodes.size(), 1u);
  EXPECT_TRUE(six->nodes[0].addr.ip.v6);

  // A token is required even when nodes are present, and one that is not a string counts as
  // missing. A values entry that is not a list counts as no peers.
  struct Bad {
    KrpcMessage reply;
    const char* message;
  } bad[] = {
      {error_reply(), "get_peers returned a non-response"},
      {response({{"nodes", v4}}), "get_peers response has no token"},
      {response({{"token", 5}, {"nodes", v4}}), "get_peers response has no token"},
      {response({{"token", "t"}}), "get_peers response has neither peers nor nodes"},
      {response({{"token", "t"}, {"values", "notalist"}}), "get_peers response has neither peers nor nodes"},
  };
  for (const auto& c : bad) {
    auto r = parse_get_peers_response(c.reply);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qb
