/*
 * Checks the tokens that tie an announce to an address and a stretch of time. The clock gives a
 * window number, and secret, address and window together give the token. Validation is then tried
 * with each of these inputs altered in turn.
 */
#include "dht/announce_token.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::chrono;

// The view points into the token, which must outlive it; a temporary token lasts to the end of the
// full expression.
std::string_view as_view(const AnnounceToken& t) { return {reinterpret_cast<const char*>(t.data()), t.size()}; }

// A window is 300 seconds, rounded down: 1700000000 / 300 gives 5666666. Times before the epoch
// give 0 instead of wrapping to a huge unsigned number.
TEST(AnnounceToken, WindowsFromTheWallClock) {
  EXPECT_EQ(token_window(system_clock::time_point{}), 0u);
  EXPECT_EQ(token_window(system_clock::time_point{seconds(299)}), 0u);
  EXPECT_EQ(token_window(system_clock::time_point{seconds(300)}), 1u);
  EXPECT_EQ(token_window(system_clock::time_point{seconds(1700000000)}), 5666666u);
  EXPECT_EQ(token_window(system_clock::time_point{seconds(-5)}), 0u);
}

TEST(AnnounceToken, GoodInItsWindowAndTheNextForTheSameAddressOnly) {
  TokenSecret secret{};
  secret[0] = 7;
  auto a = *IpAddress::parse("192.0.2.1");
  auto b = *IpAddress::parse("192.0.2.2");
  auto token = make_announce_token(secret, a, 1000);
  EXPECT_NE(token, make_announce_token(secret, a, 1001));
  EXPECT_NE(token, make_announce_token(secret, b, 1000));
  TokenSecret other = secret;
  // Changing the byte at index 31 must change the token too.
  other[31] = 1;
  EXPECT_NE(token, make_announce_token(other, a, 1000));

  // A token from window 1000 holds in 1000 and 1001; in 999 it is too early, in 1002 too old.
  struct Case {
    std::uint64_t window;
    const IpAddress* ip;
    bool valid;
  } cases[] = {{999, &a, false}, {1000, &a, true}, {1001, &a, true}, {1002, &a, false}, {1000, &b, false}};
  for (const auto& c : cases)
    EXPECT_EQ(announce_token_valid(secret, *c.ip, c.window, as_view(token)), c.valid) << c.window;
  EXPECT_FALSE(announce_token_valid(secret, a, 1000, as_view(token).substr(0, 7)));
  EXPECT_FALSE(announce_token_valid(secret, a, 1000, std::string(as_view(token)) + "x"));
  // Window 0 has no earlier window: its own token only.
  EXPECT_TRUE(announce_token_valid(secret, a, 0, as_view(make_announce_token(secret, a, 0))));

  // IPv6 addresses hash all 16 bytes.
  auto v6a = *IpAddress::parse("2001:db8::1");
  auto v6b = *IpAddress::parse("2001:db8::2");
  EXPECT_NE(make_announce_token(secret, v6a, 5), make_announce_token(secret, v6b, 5));
}

}  // namespace
}  // namespace qb
