/*
 * Tests the client side of fetching an info dictionary from a peer, with plain strings in place of
 * a socket. Peer bytes go in through feed, our bytes come out through take_output, and the state
 * tells whether the exchange is running, done or failed. The order is handshake, extension
 * handshake, piece requests, pieces, and last the hash check. take_output empties what it returns,
 * so tests often call it just to discard earlier traffic before looking at the next step. Fixture
 * helpers build the peer's messages, while split and requested_pieces take ours apart.
 */
#include "metadata/metadata_exchange.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/bencode.hpp"
#include "metadata/wire_fixture.hpp"

namespace qb {
namespace {

using testing::be32;
using testing::ext_handshake_payload;
using testing::extended;
using testing::frame;
using testing::peer_handshake;
using testing::piece_payload;
using testing::sha1_hash;

// Twenty different bytes, so that a shifted or reordered id shows up in the handshake comparison.
constexpr peer_wire::PeerId our_id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// One extended message as sent on the wire: the message id, the extended id, then the payload.
struct SentMessage {
  std::uint8_t id = 0;
  std::uint8_t ext_id = 0;
  std::string payload;
};

// Splits what the exchange sent (after the handshake) into framed messages.
std::vector<SentMessage> split(std::string_view out) {
  std::vector<SentMessage> messages;
  while (out.size() >= 4) {
    // The length is big-endian. Each char goes through unsigned char first, since a byte of 0x80
    // or more could otherwise be sign-extended and spoil the sum.
    std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(out[0])} << 24) |
                      (std::uint32_t{static_cast<unsigned char>(out[1])} << 16) |
                      (std::uint32_t{static_cast<unsigned char>(out[2])} << 8) | static_cast<unsigned char>(out[3]);
    // The length counts the two id bytes but not its own four. Our extension handshake has a
    // 24-byte payload, so n is 26, the payload starts at offset 6 and the whole message takes 30
    // bytes.
    EXPECT_GE(n, 2u);
    EXPECT_LE(4 + n, out.size());
    messages.push_back(
        {static_cast<std::uint8_t>(out[4]), static_cast<std::uint8_t>(out[5]), std::string(out.substr(6, n - 2))});
    out.remove_prefix(4 + n);
  }
  EXPECT_TRUE(out.empty());
  return messages;
}

// The piece indexes of the ut_metadata requests among the messages, checked to be exactly {msg_type 0, piece i}.
std::vector<std::int64_t> requested_pieces(const std::vector<SentMessage>& messages, std::uint8_t peer_ut_id) {
  std::vector<std::int64_t> pieces;
  for (const SentMessage& m : messages) {
    EXPECT_EQ(m.id, 20);
    EXPECT_EQ(m.ext_id, peer_ut_id);
    auto v = bencode::decode(m.payload, bencode::Limits{});
    EXPECT_TRUE(v.has_value());
    if (!v) continue;
    EXPECT_EQ(v->as_dict()->size(), 2u);
    EXPECT_EQ(v->find_int("msg_type"), 0);
    // A missing index becomes -1, which no expected list contains, so the comparison in the caller
    // fails.
    pieces.push_back(v->find_int("piece").value_or(-1));
  }
  return pieces;
}

// An exchange that got through both handshakes for `metadata` (peer ut_metadata id 3).
struct Started {
  // The order of these members matters: they are initialised as declared, the hash is computed
  // from metadata, and the exchange is built from the hash.
  std::string metadata;
  InfoHash hash;
  MetadataExchange ex;
  std::uint64_t max;

  // requests() expects extended id 3, so tests that use it have to leave ut_id at its default.
  explicit Started(std::string md, std::uint64_t max_bytes = 4194304, std::int64_t ut_id = 3)
      : metadata(std::move(md)), hash(sha1_hash(metadata)), ex(hash, our_id, max_bytes), max(max_bytes) {
    // Drops our opening handshake. What comes out next is our extension handshake followed by the
    // first requests.
    ex.take_output();
    ex.feed(peer_handshake(hash) +
            extended(0, ext_handshake_payload(ut_id, static_cast<std::int64_t>(metadata.size()))));
  }
  // The requests sent since the last look; the first look skips our extension handshake.
  std::vector<std::int64_t> requests() {
    auto sent = split(ex.take_output());
    if (first_look && !sent.empty()) sent.erase(sent.begin());
    first_look = false;
    return requested_pieces(sent, 3);
  }
  // Cleared only by requests(). After a direct take_output on the exchange, a first call to
  // requests() would take a real request for the extension handshake and drop it.
  bool first_look = true;
  // The message uses extended id 1, the one we announce for ut_metadata. substr stops at the end
  // of the data, so the last piece may be short: with 16385 bytes, piece 1 holds a single byte.
  std::string data(std::int64_t piece) const {
    std::size_t begin = static_cast<std::size_t>(piece) * 16384;
    return extended(1, piece_payload(1, piece, std::string_view(metadata).substr(begin, 16384)));
  }
};

// The error is read only in the failed state. In other states the placeholder matches no expected
// message, so the mismatch is visible in the test output.
std::string error_of(const MetadataExchange& ex) {
  return ex.state() == MetadataExchange::State::failed ? ex.error().message() : std::string("<no failure>");
}

TEST(MetadataExchangeTest, SendsHandshakeThenExtensionHandshakeAfterTheReply) {
  InfoHash h = sha1_hash("x");
  MetadataExchange ex(h, our_id, 4194304);
  std::string hs = ex.take_output();
  // 1 length byte, 19 for the protocol name, 8 reserved, 20 for the info hash and 20 for the peer
  // id.
  ASSERT_EQ(hs.size(), 68u);
  // The literal is split because a hex escape takes every hex digit that follows: joined up, the
  // "B" of "BitTorrent" would become part of the escape.
  EXPECT_EQ(hs.substr(0, 20), std::string("\x13") + "BitTorrent protocol");
  // Bit 0x10 in the sixth reserved byte announces the extension protocol. The explicit size is
  // needed because the literal starts with a NUL.
  EXPECT_EQ(hs.substr(20, 8), std::string("\0\0\0\0\0\x10\0\0", 8));
  EXPECT_EQ(hs.substr(28, 20), h.as_bytes());
  EXPECT_EQ(hs.substr(48, 20), std::string(reinterpret_cast<const char*>(our_id.data()), 20));
  EXPECT_EQ(ex.take_output(), "");

  // Nothing more is sent until the whole reply has arrived.
  std::string reply = peer_handshake(h);
  // One byte short of the full 68.
  ex.feed(reply.substr(0, 67));
  EXPECT_EQ(ex.take_output(), "");
  ex.feed(reply.substr(67));
  auto sent = split(ex.take_output());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 20);
  EXPECT_EQ(sent[0].ext_id, 0);
  // This maps ut_metadata to id 1, which is why the peer's pieces arrive under extended id 1 in
  // these tests.
  EXPECT_EQ(sent[0].payload, "d1:md11:ut_metadatai1eee");
  EXPECT_EQ(ex.state(), MetadataExchange::State::running);
}

// Only the 0x10 bit matters among the reserved bits: 0xff passes, while 0xef, which has all the
// others, does not. The info hash is checked before that bit, so a reply that is wrong in both
// reports an invalid handshake. The peer id is not compared with ours.
TEST(MetadataExchangeTest, HandshakeReplyChecks) {
  InfoHash h = sha1_hash("x");
  InfoHash other = sha1_hash("y");
  struct Case {
    const char* what;
    std::string reply;
    std::string error;  // empty: accepted
  } cases[] = {
      {"good", peer_handshake(h), ""},
      {"other reserved bits ignored", peer_handshake(h, 0xff), ""},
      {"peer id equal to ours",
       peer_handshake(h).substr(0, 48) + std::string(reinterpret_cast<const char*>(our_id.data()), 20), ""},
      {"length byte", peer_handshake(h, 0x10, "BitTorrent protocol", 18), "invalid peer handshake"},
      {"protocol string", peer_handshake(h, 0x10, "BitTorrent protocoL"), "invalid peer handshake"},
      {"other info hash", peer_handshake(other), "invalid peer handshake"},
      {"other info hash and no extension bit", peer_handshake(other, 0), "invalid peer handshake"},
      {"no extension bit", peer_handshake(h, 0xef), "peer does not support the extension protocol"},
  };
  for (const Case& c : cases) {
    MetadataExchange ex(h, our_id, 4194304);
    ex.take_output();
    ex.feed(c.reply);
    if (c.error.empty()) {
      EXPECT_EQ(ex.state(), MetadataExchange::State::running) << c.what;
      // The one message is our extension handshake; requests have to wait for the peer's.
      EXPECT_EQ(split(ex.take_output()).size(), 1u) << c.what;
    } else {
      EXPECT_EQ(error_of(ex), c.error) << c.what;
      // Once the reply is refused, nothing more is sent.
      EXPECT_EQ(ex.take_output(), "") << c.what;
    }
  }
}

// The piece count is the size divided by 16384, rounded up. 16384 bytes fit one piece, 16385 need
// a second one with a single byte, and 3 * 16384 + 7 need four, the last with 7 bytes.
TEST(MetadataExchangeTest, PieceRequestsFollowTheAnnouncedSize) {
  struct Case {
    std::size_t size;
    std::vector<std::int64_t> pieces;
  } cases[] = {{1, {0}}, {16383, {0}}, {16384, {0}}, {16385, {0, 1}}, {3 * 16384 + 7, {0, 1, 2, 3}}};
  for (const Case& c : cases) {
    std::string metadata(c.size, 'm');
    // 16384 is not a multiple of 26, so neighbouring pieces start with different letters ("a",
    // then "e"). Pieces put in the wrong place would change the hash.
    for (std::size_t i = 0; i < c.size; ++i) metadata[i] = static_cast<char>('a' + i % 26);
    Started s(metadata);
    // Few pieces: all of them are asked for at once.
    auto asked = s.requests();
    EXPECT_EQ(asked, c.pieces) << c.size;
    for (std::int64_t piece : asked) s.ex.feed(s.data(piece));
    ASSERT_EQ(s.ex.state(), MetadataExchange::State::done) << c.size << ": " << error_of(s.ex);
    EXPECT_EQ(s.ex.metadata_size(), c.size);
    EXPECT_EQ(s.ex.take_metadata(), metadata);
  }
}

TEST(MetadataExchangeTest, SeveralRequestsInFlightBoundedByTheSize) {
  // 3 MiB: 192 pieces, of which a window is asked for at once; each piece that arrives brings one more request.
  std::string metadata(3 << 20, '\0');
  for (std::size_t i = 0; i < metadata.size(); ++i) metadata[i] = static_cast<char>(i * 7 / 5);
  Started s(metadata);
  const auto window = static_cast<std::size_t>(MetadataExchange::max_requests_in_flight);
  std::vector<std::int64_t> outstanding = s.requests();
  // With a window of 1 the test would say nothing about parallel requests.
  ASSERT_GT(window, 1u);
  ASSERT_EQ(outstanding.size(), window);
  std::vector<std::int64_t> asked = outstanding;
  std::size_t most_in_flight = 0;
  while (!outstanding.empty() && s.ex.state() == MetadataExchange::State::running) {
    // Measured before the answered piece is removed, so it counts the requests open while the peer
    // is replying.
    most_in_flight = std::max(most_in_flight, outstanding.size());
    // The peer answers the newest request first: order of arrival does not matter.
    std::int64_t piece = outstanding.back();
    outstanding.pop_back();
    s.ex.feed(s.data(piece));
    auto more = s.requests();
    // An arriving piece frees one slot, so at most one request follows, and none once all 192
    // pieces have been asked for.
    EXPECT_LE(more.size(), 1u);
    outstanding.insert(outstanding.end(), more.begin(), more.end());
    asked.insert(asked.end(), more.begin(), more.end());
  }
  EXPECT_EQ(most_in_flight, window);
  std::vector<std::int64_t> every_piece(192);
  for (std::size_t i = 0; i < every_piece.size(); ++i) every_piece[i] = static_cast<std::int64_t>(i);
  EXPECT_EQ(asked, every_piece);  // each piece once, in order
  ASSERT_EQ(s.ex.state(), MetadataExchange::State::done) << error_of(s.ex);
  EXPECT_EQ(s.ex.take_metadata(), metadata);

  // A piece already received, sent again, is dropped like any piece not asked for.
  std::string two(16385, 'y');
  Started again(two);
  again.ex.take_output();
  // Both pieces were requested at the start. The second copy of piece 0 must neither stand in for
  // piece 1 nor fail the exchange.
  again.ex.feed(again.data(0) + again.data(0));
  EXPECT_EQ(again.ex.state(), MetadataExchange::State::running) << error_of(again.ex);
  again.ex.feed(again.data(1));
  ASSERT_EQ(again.ex.state(), MetadataExchange::State::done) << error_of(again.ex);
  EXPECT_EQ(again.ex.take_metadata(), two);
}

// Feeds the whole conversation of a peer that answers every piece at once; the peer's bytes are cut into chunks of
// `chunk` bytes.
MetadataExchange run_scripted(const std::string& metadata, std::size_t chunk, std::uint64_t max = 4194304) {
  InfoHash h = sha1_hash(metadata);
  MetadataExchange ex(h, our_id, max);
  // The peer's side is written out in advance without looking at our requests. That works because
  // the pieces come in ascending order, so each has been requested by the time its message is
  // handled, even if everything arrives in one call.
  std::string peer =
      peer_handshake(h) + extended(0, ext_handshake_payload(7, static_cast<std::int64_t>(metadata.size())));
  for (std::size_t i = 0; i * 16384 < metadata.size(); ++i)
    peer += extended(
        1, piece_payload(1, static_cast<std::int64_t>(i), std::string_view(metadata).substr(i * 16384, 16384)));
  // Stops at the first final state, so a failed exchange is returned as it was when it failed.
  for (std::size_t pos = 0; pos < peer.size() && ex.state() == MetadataExchange::State::running; pos += chunk)
    ex.feed(std::string_view(peer).substr(pos, chunk));
  return ex;
}

// 40000 bytes are two full pieces and one of 7232. Chunks of 1 byte cut inside every length and
// dictionary, while 1 << 20 is more than the whole conversation and delivers it in a single feed.
TEST(MetadataExchangeTest, AnyCuttingOfTheStreamGivesTheSameResult) {
  std::string metadata(40000, 'q');
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{1} << 20}) {
    MetadataExchange ex = run_scripted(metadata, chunk);
    ASSERT_EQ(ex.state(), MetadataExchange::State::done) << chunk << ": " << error_of(ex);
    EXPECT_EQ(ex.take_metadata(), metadata);
  }
}

// The maximum itself is allowed: 40000 passes and 40001 is refused.
TEST(MetadataExchangeTest, SizeBounds) {
  constexpr std::uint64_t max = 40000;
  EXPECT_EQ(run_scripted(std::string(max, 'a'), 1000, max).state(), MetadataExchange::State::done);
  EXPECT_EQ(error_of(run_scripted(std::string(max + 1, 'a'), 1000, max)),
            "peer metadata size is outside configured bounds");
}

// An extended id is one byte and 0 is taken by the extension handshake, so only 1 to 255 are
// accepted for ut_metadata. A negative metadata_size is treated as absent, whereas 0 is present
// but out of bounds, hence the two messages.
TEST(MetadataExchangeTest, ExtensionHandshakeFields) {
  InfoHash h = sha1_hash("x");
  struct Case {
    const char* what;
    std::string payload;
    std::string error;  // empty: the request goes to extended id `ut_id`
    std::uint8_t ut_id = 0;
  } cases[] = {
      {"not bencode", "d1:m", "invalid extension handshake"},
      {"not a dictionary", "i5e", "missing extension map"},
      {"no m", "d13:metadata_sizei5ee", "missing extension map"},
      {"m not a dictionary", "d1:mi1e13:metadata_sizei5ee", "peer does not support ut_metadata"},
      {"no ut_metadata", "d1:md6:ut_pexi1ee13:metadata_sizei5ee", "peer does not support ut_metadata"},
      {"ut_metadata as text", "d1:md11:ut_metadata1:1e13:metadata_sizei5ee", "peer does not support ut_metadata"},
      {"ut_metadata 0", ext_handshake_payload(0, 5), "peer does not support ut_metadata"},
      {"ut_metadata 256", ext_handshake_payload(256, 5), "peer does not support ut_metadata"},
      {"ut_metadata -1", ext_handshake_payload(-1, 5), "peer does not support ut_metadata"},
      {"no metadata_size", "d1:md11:ut_metadatai1eee", "peer omitted metadata size"},
      {"negative metadata_size", ext_handshake_payload(1, -1), "peer omitted metadata size"},
      {"metadata_size 0", ext_handshake_payload(1, 0), "peer metadata size is outside configured bounds"},
      {"metadata_size over the limit", ext_handshake_payload(1, 4194305),
       "peer metadata size is outside configured bounds"},
      {"metadata_size at the limit", ext_handshake_payload(1, 4194304), "", 1},
      {"ut_metadata 255", ext_handshake_payload(255, 5), "", 255},
      {"bytes after the dictionary ignored", ext_handshake_payload(9, 5) + "trailing", "", 9},
      {"duplicate keys: the first counts", "d1:md11:ut_metadatai4e11:ut_metadatai5ee13:metadata_sizei5ee", "", 4},
  };
  for (const Case& c : cases) {
    MetadataExchange ex(h, our_id, 4194304);
    ex.take_output();
    ex.feed(peer_handshake(h));
    // Removes our extension handshake, so that only piece requests are left to examine.
    ex.take_output();
    ex.feed(extended(0, c.payload));
    if (c.error.empty()) {
      ASSERT_EQ(ex.state(), MetadataExchange::State::running) << c.what << ": " << error_of(ex);
      // Requests must carry the id the peer chose, not the 1 that we announced.
      auto pieces = requested_pieces(split(ex.take_output()), c.ut_id);
      ASSERT_FALSE(pieces.empty()) << c.what;
      // Only the first index is compared, because the number of requests depends on the size: 5
      // bytes need one piece, 4194304 bytes have 256.
      EXPECT_EQ(pieces.front(), 0) << c.what;
    } else {
      EXPECT_EQ(error_of(ex), c.error) << c.what;
    }
  }
  // The decoder's complaint is kept as the cause.
  MetadataExchange ex(h, our_id, 4194304);
  ex.feed(peer_handshake(h) + extended(0, "x"));
  ASSERT_EQ(ex.state(), MetadataExchange::State::failed);
  EXPECT_EQ(ex.error().causes().size(), 1u);
}

TEST(MetadataExchangeTest, ExtensionHandshakeMayComeAsTheSixtyFourthMessage) {
  InfoHash h = sha1_hash("x");
  std::string bitfield = frame(std::string("\x05\xff", 2));
  std::string keep_alives;
  // 500 keep-alives alone would exceed the limit of 64 if they were counted.
  for (int i = 0; i < 500; ++i) keep_alives += be32(0);
  // After 63 other messages the extension handshake is the 64th and is still accepted. After 64
  // the limit is used up before it comes.
  for (int others : {63, 64}) {
    MetadataExchange ex(h, our_id, 4194304);
    std::string peer = peer_handshake(h) + keep_alives;
    // Plain and extended messages alternate because both kinds count, while the keep-alive after
    // each does not.
    for (int i = 0; i < others; ++i) peer += (i % 2 ? bitfield : extended(3, "d1:xi1ee")) + be32(0);
    peer += extended(0, ext_handshake_payload(1, 5));
    ex.feed(peer);
    if (others == 63)
      EXPECT_EQ(ex.state(), MetadataExchange::State::running) << error_of(ex);
    else
      EXPECT_EQ(error_of(ex), "extension handshake was not received");
  }
}

TEST(MetadataExchangeTest, MessagesWhileAPieceIsAwaited) {
  // Two pieces; piece 0 is delivered, then these messages arrive while piece 1 is awaited.
  std::string metadata(16384 + 100, 'z');
  struct Case {
    const char* what;
    std::string message;
    std::string error;  // empty: dropped, still waiting
  } cases[] = {
      {"data for another piece", extended(1, piece_payload(1, 3, std::string(100, 'z'))), ""},
      {"reject of another piece", extended(1, piece_payload(2, 0)), ""},
      {"request from the peer", extended(1, piece_payload(0, 1)), ""},
      {"unknown msg_type", extended(1, piece_payload(7, 1, std::string(100, 'z'))), ""},
      {"missing piece", extended(1, "d8:msg_typei1ee" + std::string(100, 'z')), ""},
      {"negative piece", extended(1, piece_payload(1, -1, std::string(100, 'z'))), ""},
      {"no msg_type", extended(1, "d5:piecei1ee" + std::string(100, 'z')), ""},
      {"empty dictionary", extended(1, "de"), ""},
      {"integer payload", extended(1, "i5e"), ""},
      {"other extended id", extended(2, piece_payload(1, 1, std::string(100, 'z'))), ""},
      {"plain message", frame("\x07"), ""},
      {"one byte", frame("\x14"), ""},
      {"not bencode", extended(1, "x"), "invalid metadata message"},
      {"reject of the awaited piece", extended(1, piece_payload(2, 1)), "peer rejected metadata request"},
      {"one byte too many", extended(1, piece_payload(1, 1, std::string(101, 'z'))),
       "peer returned an invalid metadata piece length"},
      {"one byte short", extended(1, piece_payload(1, 1, std::string(99, 'z'))),
       "peer returned an invalid metadata piece length"},
      {"total_size key ignored", extended(1, piece_payload(1, 1, std::string(100, 'z'), 999)), "<done>"},
  };
  for (const Case& c : cases) {
    Started s(metadata);
    // Both pieces were requested together, so this leaves piece 1, with its 100 bytes, as the only
    // one awaited.
    s.ex.feed(s.data(0));
    s.ex.take_output();
    s.ex.feed(c.message);
    if (c.error.empty()) {
      EXPECT_EQ(s.ex.state(), MetadataExchange::State::running) << c.what << ": " << error_of(s.ex);
      // A dropped message must not cause a reply or a repeated request.
      EXPECT_EQ(s.ex.take_output(), "") << c.what;
      // The real piece still completes the exchange, so the dropped message left the stored data
      // and the awaited piece untouched.
      s.ex.feed(s.data(1));
      EXPECT_EQ(s.ex.state(), MetadataExchange::State::done) << c.what << ": " << error_of(s.ex);
    } else if (c.error == "<done>") {
      // Here the message is itself the valid last piece. Its total_size of 999 disagrees with the
      // real size and has no effect.
      EXPECT_EQ(s.ex.state(), MetadataExchange::State::done) << c.what << ": " << error_of(s.ex);
    } else {
      EXPECT_EQ(error_of(s.ex), c.error) << c.what;
    }
  }
}

TEST(MetadataExchangeTest, AtMost128MessagesPerPieceCountedAfresh) {
  std::string metadata(16384 + 1, 'w');
  // The metadata has only pieces 0 and 1, so a message for piece 9 is dropped but still counted.
  std::string junk = extended(1, piece_payload(1, 9, "?"));
  std::string junk127;
  // Keep-alives are not counted; otherwise these 254 messages would already be over the limit.
  for (int i = 0; i < 127; ++i) junk127 += junk + be32(0);
  Started s(metadata);
  s.ex.feed(junk127);  // 127 for piece 0, then the piece itself
  // This piece is the 128th message, the last one allowed, and its arrival starts the count again.
  s.ex.feed(s.data(0));
  s.ex.feed(junk127);  // 127 again for piece 1
  ASSERT_EQ(s.ex.state(), MetadataExchange::State::running) << error_of(s.ex);
  // Now the 128th message is junk as well, so piece 1 has run out of chances.
  s.ex.feed(junk);
  EXPECT_EQ(error_of(s.ex), "metadata piece was not received");
}

TEST(MetadataExchangeTest, MessageLengthLimit) {
  Started ok(std::string(10, 'a'));
  // The limit applies to the length field, which includes the id byte, and 65536 is the largest
  // value accepted.
  ok.ex.feed(frame(std::string(65536, '\x09')));  // read and dropped
  EXPECT_EQ(ok.ex.state(), MetadataExchange::State::running) << error_of(ok.ex);

  // Refused on its length alone: no body follows.
  Started big(std::string(10, 'a'));
  big.ex.feed(be32(65537));
  EXPECT_EQ(error_of(big.ex), "peer message exceeds safety limit");

  InfoHash h = sha1_hash("x");
  MetadataExchange early(h, our_id, 4194304);
  // The limit already holds before the peer's extension handshake. A claimed length of almost 4
  // GiB must fail at once instead of waiting for a body.
  early.feed(peer_handshake(h) + be32(0xffffffff));
  EXPECT_EQ(error_of(early), "peer message exceeds safety limit");
}

TEST(MetadataExchangeTest, HashMismatch) {
  // A correct info dictionary, but for another torrent.
  InfoHash wanted = sha1_hash("the torrent we asked for");
  // The dictionary is well formed and its size matches the announcement, so nothing but the final
  // hash comparison can refuse it.
  std::string metadata = "d6:lengthi1e4:name1:ae";
  MetadataExchange ex(wanted, our_id, 4194304);
  ex.feed(peer_handshake(wanted) + extended(0, ext_handshake_payload(1, static_cast<std::int64_t>(metadata.size()))) +
          extended(1, piece_payload(1, 0, metadata)));
  EXPECT_EQ(error_of(ex), "metadata hash does not match info hash");
}

// The message depends on where the stream stops. Inside the handshake or a message body that has
// begun, it is "early eof"; between messages or within the four length bytes, it is "unexpected
// end of stream". Receiving nothing at all counts as stopping inside the handshake.
TEST(MetadataExchangeTest, EndOfStream) {
  InfoHash h = sha1_hash("x");
  // Both handshakes are complete and 5 bytes of metadata are announced, so a piece is being
  // awaited.
  std::string ready = peer_handshake(h) + extended(0, ext_handshake_payload(1, 5));
  struct Case {
    const char* what;
    std::string received;
    std::string error;
  } cases[] = {
      {"nothing", "", "early eof"},
      {"inside the handshake", peer_handshake(h).substr(0, 30), "early eof"},
      {"after the handshake", peer_handshake(h), "unexpected end of stream"},
      {"inside a length", peer_handshake(h) + be32(5).substr(0, 2), "unexpected end of stream"},
      {"inside a body", peer_handshake(h) + be32(5) + "ab", "early eof"},
      {"after a keep-alive", ready + be32(0), "unexpected end of stream"},
      {"inside a piece", ready + be32(40) + "\x14\x01", "early eof"},
  };
  for (const Case& c : cases) {
    MetadataExchange ex(h, our_id, 4194304);
    ex.feed(c.received);
    // Incomplete input is not an error by itself, as more could follow. Only end_of_stream turns
    // it into one.
    ASSERT_EQ(ex.state(), MetadataExchange::State::running) << c.what;
    ex.end_of_stream();
    EXPECT_EQ(error_of(ex), c.error) << c.what;
  }
}

}  // namespace
}  // namespace qb
