/*
 * Drives the single-peer and multi-peer metadata fetches against scripted peers and checks the
 * bytes, record, peer list, error text and attempt count that come back. Each test encodes an info
 * dictionary, hashes those exact bytes, gives both to one or more FakePeer objects, and blocks in
 * Runtime::run until the fetch coroutine ends. The peers must stay alive across that call, because
 * the fetch connects to their addresses. Errors are compared as whole strings, so rewording a
 * message in the fetch code fails tests here.
 */
#include "metadata/peer_fetch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/bencode.hpp"
#include "metadata/fake_peer.hpp"
#include "metadata/resolver.hpp"
#include "metadata/runtime_fixture.hpp"
#include "metadata/wire_fixture.hpp"

namespace qb {
namespace {

using testing::FakePeer;
using testing::PeerScript;
using testing::Runtime;
using testing::sha1_hash;

// A multi-file info dictionary of about `bytes` bytes (several metadata pieces when large).
std::string info_dict(std::string name, std::size_t bytes = 100) {
  bencode::List files;
  files.push_back(bencode::Value(
      bencode::Dict{{"length", bencode::Value(5)},
                    {"path", bencode::Value(bencode::List{bencode::Value("a"), bencode::Value("b.txt")})}}));
  files.push_back(bencode::Value(
      bencode::Dict{{"length", bencode::Value(7)}, {"path", bencode::Value(bencode::List{bencode::Value("c.bin")})}}));
  // The keys stand in the sorted order bencode requires. `bytes` sets only the length of `pieces`;
  // the sizes used here are multiples of 20, the length of a SHA-1 digest. The digest count need
  // not fit the 12 bytes of files: the tests expect such a dictionary to be accepted.
  return bencode::encode(bencode::Value(bencode::Dict{{"files", bencode::Value(std::move(files))},
                                                      {"name", bencode::Value(std::move(name))},
                                                      {"piece length", bencode::Value(16384)},
                                                      {"pieces", bencode::Value(std::string(bytes, 'p'))}}));
}

// The one-second peer timeout keeps each stalling case short. Settings not assigned here keep
// their defaults, and the chunk tests rely on those.
MetadataConfig quick_config() {
  MetadataConfig c;
  c.peer_timeout_seconds = 1;
  c.timeout_seconds = 20;
  return c;
}

TEST(PeerFetchTest, FetchesVerifiesAndMakesTheRecord) {
  Runtime rt;
  // Metadata travels in pieces of 16384 bytes. The 40000 filler bytes plus the small remainder of
  // the dictionary fall between 32768 and 49152, so the last piece is a short one.
  std::string metadata = info_dict("Album", 40000);  // three pieces
  InfoHash hash = sha1_hash(metadata);
  FakePeer peer(PeerScript::serve, hash, metadata);
  auto stats = std::make_shared<CrawlerStats>();
  Result<FetchedMetadata> r = rt.run(fetch_metadata_from_peer(peer.address(), hash, quick_config(), stats));
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(r->info_bytes, metadata);
  EXPECT_EQ(r->record.name, "Album");
  // The path list "a", "b.txt" comes back joined with a slash, and the files keep the order of the
  // dictionary.
  EXPECT_EQ(r->record.files, (std::vector<FileRecord>{{"a/b.txt", 5}, {"c.bin", 7}}));
  EXPECT_EQ(r->record.source, "dht");
  EXPECT_EQ(r->peers, std::vector<NetAddress>{peer.address()});
  EXPECT_EQ(stats->metadata_peer_attempts.load(), 1u);
}

TEST(PeerFetchTest, MisbehavingPeers) {
  Runtime rt;
  std::string metadata = info_dict("Film", 20000);
  InfoHash hash = sha1_hash(metadata);
  // The requested hash is that of `metadata` in every row. A row that serves other bytes must
  // therefore fail the hash check even though the transfer itself completes.
  struct Case {
    PeerScript script;
    std::string served;  // what the peer hands out as the metadata
    std::string error;
  } cases[] = {
      {PeerScript::serve, info_dict("Other film", 20000), "metadata hash does not match info hash"},
      {PeerScript::serve, "d4:name1:xe" + std::string(), ""},  // replaced below: wrong hash again, other size
      {PeerScript::oversize, metadata, "peer metadata size is outside configured bounds"},
      {PeerScript::stall, metadata, "peer metadata request timed out"},
      {PeerScript::stall_mid_piece, metadata, "peer metadata request timed out"},
      {PeerScript::reject, metadata, "peer rejected metadata request"},
      {PeerScript::garbage, metadata, "peer message exceeds safety limit"},
      {PeerScript::no_extension_bit, metadata, "peer does not support the extension protocol"},
      {PeerScript::close_at_once, metadata, "early eof"},
  };
  // The index is tied to the row order above: a row inserted before this one would receive the
  // text in its place.
  cases[1].error = "metadata hash does not match info hash";
  // Shared by all the cases and the refused connection after them, so the final count is a sum.
  auto stats = std::make_shared<CrawlerStats>();
  for (const Case& c : cases) {
    FakePeer peer(c.script, hash, c.served);
    Result<FetchedMetadata> r = rt.run(fetch_metadata_from_peer(peer.address(), hash, quick_config(), stats));
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // With nothing accepting the connection, the fetch reports its own message and keeps the
  // underlying failure as a single cause.
  Result<FetchedMetadata> refused =
      rt.run(fetch_metadata_from_peer(testing::closed_port(), hash, quick_config(), stats));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "peer connection failed");
  EXPECT_EQ(refused.error().causes().size(), 1u);
  // Nine scripted cases plus the refused connection make 10: an attempt counts even when no
  // connection is established.
  EXPECT_EQ(stats->metadata_peer_attempts.load(), std::size(cases) + 1);
}

TEST(PeerFetchTest, InvalidDictionaryWithTheRightHash) {
  Runtime rt;
  // Well-formed bencode with a file length of -5. The hash is taken from these same bytes, so the
  // hash check passes and the failure has to come from interpreting the dictionary.
  std::string metadata = "d6:lengthi-5e4:name1:xe";
  InfoHash hash = sha1_hash(metadata);
  FakePeer peer(PeerScript::serve, hash, metadata);
  auto r = rt.run(fetch_metadata_from_peer(peer.address(), hash, quick_config(), std::make_shared<CrawlerStats>()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid torrent metadata");
}

// Owns the peers of one test. Both lists follow the order of `peers`, so index i means the same
// peer in addresses() and connections().
struct Swarm {
  std::vector<std::unique_ptr<FakePeer>> peers;
  std::vector<NetAddress> addresses() const {
    std::vector<NetAddress> a;
    for (auto& p : peers) a.push_back(p->address());
    return a;
  }
  std::vector<int> connections() const {
    std::vector<int> c;
    for (auto& p : peers) c.push_back(p->connections());
    return c;
  }
};

TEST(FetchFromPeersTest, AtMostPeerAttemptsInChunksAndTheLastError) {
  Runtime rt;
  std::string metadata = info_dict("x");
  InfoHash hash = sha1_hash(metadata);
  Swarm swarm;
  // Thirty candidates are well above the limit of 12 attempts, so a fetch that ignored the limit
  // would show up as connections to peers 12 to 29.
  for (int i = 0; i < 30; ++i)
    swarm.peers.push_back(
        std::make_unique<FakePeer>(i == 11 ? PeerScript::no_extension_bit : PeerScript::reject, hash, metadata));
  auto stats = std::make_shared<CrawlerStats>();
  MetadataConfig config = quick_config();  // 12 attempts, 4 at a time
  auto r = rt.run(fetch_from_peers(swarm.addresses(), hash, config, stats));
  ASSERT_FALSE(r.has_value());
  std::vector<int> expected(30, 0);
  // Peers 0 to 11 are each contacted exactly once, with no retry, and the other 18 not at all.
  std::fill(expected.begin(), expected.begin() + 12, 1);
  EXPECT_EQ(swarm.connections(), expected);
  EXPECT_EQ(stats->metadata_peer_attempts.load(), 12u);
  // Peer 11 is the last of the last chunk, but it answers as fast as the others: the last error is whichever
  // attempt finished last, one of the two messages.
  EXPECT_TRUE(r.error().message() == "peer rejected metadata request" ||
              r.error().message() == "peer does not support the extension protocol");

  // An empty candidate list is an error with its own message, not an empty success.
  auto none = rt.run(fetch_from_peers({}, hash, config, stats));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no peers were available for metadata resolution");
}

TEST(FetchFromPeersTest, FirstSuccessWinsAndNoLaterChunkIsContacted) {
  Runtime rt;
  std::string metadata = info_dict("winner");
  InfoHash hash = sha1_hash(metadata);
  Swarm swarm;
  // Peers 0, 2, 3 and 4 stall; 1 and 5 to 8 serve. The first chunk is 0 to 3, so peer 1 is the
  // only one in it that can succeed.
  for (int i = 0; i < 9; ++i)
    swarm.peers.push_back(
        std::make_unique<FakePeer>(i == 1 || i > 4 ? PeerScript::serve : PeerScript::stall, hash, metadata));
  auto stats = std::make_shared<CrawlerStats>();
  MetadataConfig config = quick_config();
  config.peer_timeout_seconds = 30;  // the stalled peers would hold the chunk far longer than the test runs
  auto r = rt.run(fetch_from_peers(swarm.addresses(), hash, config, stats));
  ASSERT_TRUE(r.has_value()) << r.error().report();
  // The other attempts of the first chunk may be cancelled before they connect; no later peer is asked.
  std::vector<int> connections = swarm.connections();
  EXPECT_EQ(connections[1], 1);
  for (int i : {0, 2, 3}) EXPECT_LE(connections[i], 1);
  // Entries 4 to 8 are the peers beyond the first chunk.
  EXPECT_EQ(std::vector<int>(connections.begin() + 4, connections.end()), std::vector<int>(5, 0));
  std::vector<NetAddress> a = swarm.addresses();
  // The serving peer first, then the other candidates in their order.
  EXPECT_EQ(r->peers, (std::vector<NetAddress>{a[1], a[0], a[2], a[3], a[4], a[5], a[6], a[7], a[8]}));
}

TEST(FetchFromPeersTest, PeerListForTheCacheHoldsAtMost32) {
  Runtime rt;
  std::string metadata = info_dict("many");
  InfoHash hash = sha1_hash(metadata);
  FakePeer good(PeerScript::serve, hash, metadata);
  std::vector<NetAddress> closed;
  // Collects 40 different addresses, skipping repeats: a duplicate would blur which candidate an
  // entry of the resulting peer list stands for.
  while (closed.size() < 40) {
    NetAddress a = testing::closed_port();
    if (std::find(closed.begin(), closed.end(), a) == closed.end()) closed.push_back(a);
  }
  MetadataConfig config = quick_config();
  // The limit exceeds the 41 candidates, so the good peer is reached even at index 35, which lies
  // in the fifth chunk of 8 (32 to 39).
  config.peer_attempts = 50;
  config.peer_attempt_concurrency = 8;
  struct Case {
    std::size_t serving_at;
    std::size_t size;
  } cases[] = {{0, 31}, {30, 31}, {31, 32}, {35, 32}};
  for (const Case& c : cases) {
    std::vector<NetAddress> candidates = closed;
    // Inserting shifts the later closed addresses by one, so the expected order is read from
    // `candidates`, not from `closed`.
    candidates.insert(candidates.begin() + static_cast<std::ptrdiff_t>(c.serving_at), good.address());
    auto r = rt.run(fetch_from_peers(candidates, hash, config, std::make_shared<CrawlerStats>()));
    ASSERT_TRUE(r.has_value()) << r.error().report();
    ASSERT_EQ(r->peers.size(), c.size) << c.serving_at;
    EXPECT_EQ(r->peers.front(), good.address());
    std::vector<NetAddress> rest(r->peers.begin() + 1, r->peers.end());
    std::vector<NetAddress> expected;
    // The list is the serving peer plus the first 31 candidates without it. Serving at 30, it is
    // one of those 31, which leaves 30 others and a size of 31; serving at 31, it lies outside
    // them, so all 31 stay and the size is 32.
    for (std::size_t k = 0; k < 31; ++k)
      if (k != c.serving_at) expected.push_back(candidates[k]);
    EXPECT_EQ(rest, expected) << c.serving_at;
  }
}

}  // namespace
}  // namespace qb
