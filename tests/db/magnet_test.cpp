/*
 * Runs literal magnet links through parse_magnet and compares the parsed hashes, display name and
 * trackers, or the exact error message. Each test builds its own link and shares only two constant
 * hashes, so the tests can run in any order.
 */
#include "db/magnet.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

const std::string hex1 = "0123456789abcdef0123456789abcdef01234567";
const std::string hex2 = "89abcdef0123456789abcdef0123456789abcdef";

// Takes only text known to be a valid hash, since the parse result is dereferenced unchecked.
InfoHash hash_of(const std::string& hex) { return *parse_info_hash(hex); }

TEST(Magnet, ReadsTopicsInOrderAndTheDisplayName) {
  auto link =
      parse_magnet("magnet:?xt=urn:btih:" + hex1 + "&dn=Big+Buck%20Bunny%21&tr=udp%3A%2F%2Ft&xt=urn:btih:" + hex2);
  ASSERT_TRUE(link) << link.error().report();
  ASSERT_EQ(link->info_hashes.size(), 2u);
  EXPECT_EQ(link->info_hashes[0], hash_of(hex1));
  EXPECT_EQ(link->info_hashes[1], hash_of(hex2));
  EXPECT_EQ(link->display_name, "Big Buck Bunny!");
}

TEST(Magnet, AcceptsBase32AndUpperCaseForms) {
  // RFC 4648 base32 of the 20 bytes 00 01 02 ... 13.
  auto link = parse_magnet("MAGNET:?XT=ignored&xt=URN:BTIH:AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT");
  // 32 base32 characters of 5 bits each give the 160 bits of a hash. The scheme and the urn:btih
  // prefix match in any case, while XT=ignored adds no hash and causes no error.
  ASSERT_TRUE(link) << link.error().report();
  ASSERT_EQ(link->info_hashes.size(), 1u);
  EXPECT_EQ(link->info_hashes[0].to_hex(), "000102030405060708090a0b0c0d0e0f10111213");
  EXPECT_FALSE(link->display_name);

  auto upper_hex = parse_magnet("magnet:?xt.1=urn:btih:" + std::string("0123456789ABCDEF0123456789ABCDEF01234567"));
  ASSERT_TRUE(upper_hex);
  EXPECT_EQ(upper_hex->info_hashes.at(0), hash_of(hex1));
}

TEST(Magnet, OtherTopicsAreSkipped) {
  // A link without a btih topic still parses, so success alone does not promise a hash.
  auto link = parse_magnet("magnet:?xt=urn:btmh:1220" + std::string(64, 'a') + "&dn=v2%20only");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->info_hashes.empty());
  EXPECT_EQ(link->display_name, "v2 only");
}

TEST(Magnet, DisplayNameIsMadeValidUtf8AndTheFirstWins) {
  auto link = parse_magnet("magnet:?dn=caf%C3%A9%FF&dn=second&xt=urn:btih:" + hex1);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->display_name, "caf\xc3\xa9\xef\xbf\xbd");
}

TEST(Magnet, MalformedLinksAreRefused) {
  // 39 digits fit neither the 40-digit hex form nor the 32-character base32 form; the next two
  // cases have a valid length but a character outside the alphabet. A parameter needs a name and
  // an '=', so both "flag" and "=value" fail.
  struct Case {
    std::string uri;
    const char* message;
  } cases[] = {
      {"http://example.org/?xt=urn:btih:" + hex1, "not a magnet URI"},
      {"magnet:xt=urn:btih:" + hex1, "not a magnet URI"},
      {"magnet:?xt=urn:btih:" + hex1.substr(0, 39), "invalid btih info hash"},
      {"magnet:?xt=urn:btih:" + hex1.substr(0, 38) + "zz", "invalid btih info hash"},
      {"magnet:?xt=urn:btih:AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQ1", "invalid btih info hash"},
      {"magnet:?xt=urn:btih:" + hex1 + "&dn=100%", "invalid percent-encoding in magnet URI"},
      {"magnet:?xt=urn:btih:" + hex1 + "&dn=%g1", "invalid percent-encoding in magnet URI"},
      {"magnet:?xt=urn:btih:" + hex1 + "&flag", "malformed magnet parameter"},
      {"magnet:?=value", "malformed magnet parameter"},
  };
  for (const auto& c : cases) {
    auto link = parse_magnet(c.uri);
    ASSERT_FALSE(link) << c.uri;
    EXPECT_EQ(link.error().message(), c.message) << c.uri;
  }
}

TEST(Magnet, EmptySegmentsAreSkipped) {
  auto link = parse_magnet("magnet:?&&xt=urn:btih:" + hex1 + "&");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->info_hashes.size(), 1u);
}

TEST(Magnet, KeepsTrackersInOrderDecoded) {
  // Names match exactly: tr and the numbered tr.1 are kept, trx and a bare "tr." are dropped
  // without an error.
  auto link = parse_magnet(
      "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"
      "&tr=http%3A%2F%2F127.0.0.1%3A6969%2Fannounce&tr.1=udp://t.example:80&trx=skipped&tr.=no");
  ASSERT_TRUE(link) << link.error().report();
  EXPECT_EQ(link->trackers, (std::vector<std::string>{"http://127.0.0.1:6969/announce", "udp://t.example:80"}));
  EXPECT_FALSE(parse_magnet("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&tr=%zz"));
}

}  // namespace
}  // namespace qb
