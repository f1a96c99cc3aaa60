/*
 * Pins the KRPC codec and the compact node and peer formats to exact bytes. Decoding runs through
 * tables of datagrams with the expected fields or the exact error text; encoding is compared with
 * whole messages or decoded again. The compact-format tests build entries by hand and check which
 * address family each length yields. The tests share no state and need no socket.
 */
#include "dht/krpc.hpp"

#include <gtest/gtest.h>

#include "dht/compact.hpp"

namespace qb {
namespace {

using namespace std::literals;

TEST(Krpc, DecodesEachKindWithItsTransactionId) {
  // The views are built from plain literals, whose length stops at the first zero byte, so a case
  // containing one would need the sv suffix. A literal is split after a hex escape when a digit
  // follows: "\x02" directly before "1:y" would be read as one longer escape.
  struct Case {
    std::string_view datagram;
    KrpcMessage::Kind kind;
    TransactionId tid;
    std::string_view t;
  } cases[] = {
      {"d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe", KrpcMessage::Kind::query, {'a', 'a'}, "aa"},
      {"d1:rd2:id20:abcdefghij0123456789e1:t2:\x01\x02"
       "1:y1:re",
       KrpcMessage::Kind::response,
       {1, 2},
       "\x01\x02"},
      {"d1:eli201e23:A Generic Error Ocurrede1:t2:xy1:y1:ee", KrpcMessage::Kind::error, {'x', 'y'}, "xy"},
      // Short and long ids: the 2-byte id is zero-filled or cut, the raw one kept for the echo.
      {"d1:ade1:q4:ping1:t1:z1:y1:qe", KrpcMessage::Kind::query, {'z', 0}, "z"},
      {"d1:ade1:q4:ping1:t0:1:y1:qe", KrpcMessage::Kind::query, {0, 0}, ""},
      {"d1:ade1:q4:ping1:t4:abcd1:y1:qe", KrpcMessage::Kind::query, {'a', 'b'}, "abcd"},
      // Unsorted keys and unknown keys are accepted; a query without "a" decodes.
      {"d1:y1:q1:t2:tt1:q4:ping1:v4:LT01e", KrpcMessage::Kind::query, {'t', 't'}, "tt"},
  };
  for (const auto& c : cases) {
    auto m = decode_krpc(c.datagram);
    ASSERT_TRUE(m) << c.datagram << ": " << m.error().message();
    EXPECT_EQ(m->kind, c.kind) << c.datagram;
    EXPECT_EQ(m->tid, c.tid) << c.datagram;
    EXPECT_EQ(m->t, c.t) << c.datagram;
  }
  auto err = decode_krpc("d1:eli201e23:A Generic Error Ocurrede1:t2:xy1:y1:ee");
  EXPECT_EQ(err->error_code, 201);
  EXPECT_EQ(err->error_text, "A Generic Error Ocurred");
  auto q = decode_krpc("d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe");
  EXPECT_EQ(q->method, "ping");
  ASSERT_TRUE(q->args.has_value());
  EXPECT_EQ(q->args->find_bytes("id"), "abcdefghij0123456789");
  // Without an "a" dictionary args stays unset, so code that reads arguments must test has_value()
  // first.
  EXPECT_FALSE(decode_krpc("d1:y1:q1:t2:tt1:q4:pinge")->args.has_value());
}

TEST(Krpc, RefusesMalformedDatagrams) {
  // A field of the wrong type is reported like a missing one: an integer "t" gives "no transaction
  // id". Syntax errors name the offset of the offending byte, counted from 0. In the case ending
  // "1:rxe", "d" is byte 0, "t" and its value fill 1 to 7, "y" and its value 8 to 13, the key "r"
  // 14 to 16, and the stray x is byte 17.
  struct Case {
    std::string_view datagram;
    const char* message;
  } cases[] = {
      {"", "invalid bencode: unexpected end of input at byte 0"},
      {"le", "KRPC message is not a dictionary"},
      {"d1:y1:q1:q4:pinge", "KRPC message has no transaction id"},
      {"d1:ti5e1:y1:q1:q4:pinge", "KRPC message has no transaction id"},
      {"d1:t2:aa1:q4:pinge", "KRPC message has no type"},
      {"d1:t2:aa1:y1:xe", "KRPC message has an unknown type"},
      {"d1:t2:aa1:y2:qqe", "KRPC message has an unknown type"},
      {"d1:t2:aa1:y1:qe", "KRPC query has no method"},
      {"d1:qi1e1:t2:aa1:y1:qe", "KRPC query has no method"},
      {"d1:t2:aa1:y1:re", "KRPC response has no body"},
      {"d1:e3:bad1:t2:aa1:y1:ee", "KRPC error has no error list"},
      {"d1:t2:aa1:y1:r1:rxe", "invalid bencode: unexpected byte at byte 17"},
      {"d1:t2:aa1:y1:rd1:r0:ee", "invalid bencode: dictionary key is not a string at byte 14"},
      {"d1:rde1:t2:aa1:y1:ree", "invalid bencode: trailing bytes after value at byte 20"},
  };
  for (const auto& c : cases) {
    auto m = decode_krpc(c.datagram);
    ASSERT_FALSE(m) << c.datagram;
    EXPECT_EQ(m.error().message(), c.message) << c.datagram;
  }
  // Cut to the receive buffer, a datagram that filled 9000 bytes no longer decodes.
  std::string big =
      "d1:r"
      "d1:x8972:" +
      std::string(8972, 'a') + "e1:t2:aa1:y1:re";
  // 4 + 9 + 8972 + 15 = 9000. After the cut to 8192 bytes, 8179 of the announced 8972 remain, so
  // the string runs past the end of input.
  ASSERT_EQ(big.size(), 9000u);
  ASSERT_TRUE(decode_krpc(big.substr(0, 8192)).has_value() == false);
}

TEST(Krpc, EncodesSortedMessagesThatDecodeBack) {
  // The arguments are passed as target, id, want and must come out as id, target, want: the
  // encoder sorts, so callers need not.
  auto q = encode_krpc_query(
      {0xab, 0x01}, "find_node",
      {{"target", std::string(20, 'T')}, {"id", std::string(20, 'I')}, {"want", bencode::List{"n4"}}});
  EXPECT_EQ(q, "d1:ad2:id20:" + std::string(20, 'I') + "6:target20:" + std::string(20, 'T') +
                   "4:wantl2:n4ee1:q9:find_node1:t2:\xab\x01"
                   "1:y1:qe");
  // An error takes the raw id as a string, so the four bytes are echoed whole where the two-byte
  // form would cut them.
  EXPECT_EQ(encode_krpc_error("\x01\x02\x03\x04"sv, 204, "Method unknown"),
            "d1:eli204e14:Method unknowne1:t4:\x01\x02\x03\x04"
            "1:y1:ee");
  auto r = decode_krpc(encode_krpc_response("abc", {{"id", std::string(20, 'x')}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->t, "abc");
  EXPECT_EQ(r->body.find_bytes("id"), std::string(20, 'x'));
}

TEST(CompactInfo, Ipv4MappedAddressesReadAsIpv4) {
  // ::ffff:100.64.1.1 in "nodes6" and in an 18-byte peer: the reply to a query sent there comes from 100.64.1.1.
  const std::string mapped = std::string(10, '\0') + "\xff\xff\x64\x40\x01\x01" + std::string("\x1a\xe1", 2);
  // The entry is a 20-byte id followed by 16 address bytes and a 2-byte port, 38 in all. The port
  // bytes 0x1a 0xe1 are 26 * 256 + 225 = 6881.
  auto nodes = parse_nodes(bencode::Value(bencode::Dict{{"nodes6", std::string(20, 'i') + mapped}}));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].addr.to_string(), "100.64.1.1:6881");
  EXPECT_FALSE(nodes[0].addr.ip.v6);
  auto peer = decode_compact_peer(mapped);
  ASSERT_TRUE(peer);
  EXPECT_EQ(*peer, *NetAddress::parse("100.64.1.1:6881"));
  // Other IPv6 addresses stay as they are.
  EXPECT_EQ(decode_compact_peer(std::string(15, '\0') + std::string("\x01\x00\x50", 3))->to_string(), "[::1]:80");
}

TEST(CompactInfo, NodesAndPeersOnTheWire) {
  DhtNode a{*NetAddress::parse("1.2.3.4:6881"), {}};
  a.id.fill('a');
  DhtNode b{*NetAddress::parse("[2001:db8::1]:443"), {}};
  b.id.fill('b');
  std::vector<DhtNode> both{a, b};
  // Both encoders get the same mixed list and each takes only its own family, so a caller can pass
  // nodes unsorted by family.
  std::string v4 = compact_nodes_v4(both);
  EXPECT_EQ(v4, std::string(20, 'a') + "\x01\x02\x03\x04\x1a\xe1");
  std::string v6 = compact_nodes_v6(both);
  ASSERT_EQ(v6.size(), 38u);

  // IPv4 entries first, then IPv6; trailing partial entries ignored.
  bencode::Value body(bencode::Dict{{"nodes6", v6 + "xx"}, {"nodes", v4 + v4 + "z"}});
  auto nodes = parse_nodes(body);
  // "nodes" holds 26 + 26 + 1 bytes, which is two entries and a leftover; "nodes6" holds 38 + 2,
  // which is one. Duplicates are kept, so removing them is up to the caller.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], a);
  EXPECT_EQ(nodes[1], a);
  EXPECT_EQ(nodes[2], b);
  // A "nodes" value of the wrong type, or a body that is no dictionary, gives an empty list and
  // not an error.
  EXPECT_TRUE(parse_nodes(bencode::Value(bencode::Dict{{"nodes", 5}})).empty());
  EXPECT_TRUE(parse_nodes(bencode::Value("nodes")).empty());

  EXPECT_EQ(decode_compact_peer("\x7f\x00\x00\x01\x1a\xe1"sv)->to_string(), "127.0.0.1:6881");
  // The length selects the family: 6 bytes for IPv4, 18 for IPv6, while 5 and 7 are refused. An
  // all-zero IPv6 address is not IPv4-mapped and stays IPv6.
  EXPECT_EQ(decode_compact_peer(std::string(16, '\0') + std::string("\x00\x50"sv))->to_string(), "[::]:80");
  EXPECT_FALSE(decode_compact_peer("12345"));
  EXPECT_FALSE(decode_compact_peer("1234567"));
}

}  // namespace
}  // namespace qb
