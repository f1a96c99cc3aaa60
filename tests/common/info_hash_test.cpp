/*
 * Checks that a 40-digit hexadecimal info hash and its 20 bytes convert both ways without loss,
 * and that faulty text gets the message of the first check it fails.
 */
#include "common/info_hash.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qb {
namespace {

// An odd length or a non-digit is refused before the length is compared with 40. So 39 valid
// digits are reported as not hexadecimal, while 42 digits, or none at all, get the message about
// the length.
TEST(InfoHash, ParseErrorsFollowTheOrderOfTheChecks) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "info hash must be exactly 40 hexadecimal characters"},
      {"abc", "info hash must be hexadecimal"},
      {std::string(42, 'a'), "info hash must be exactly 40 hexadecimal characters"},
      {std::string(39, 'a'), "info hash must be hexadecimal"},
      {std::string(40, 'a') + "  ", "info hash must be hexadecimal"},
      {"0x" + std::string(40, 'a'), "info hash must be hexadecimal"},
      {std::string(38, 'a') + "g0", "info hash must be hexadecimal"},
      // One two-byte character keeps the length even but is no digit.
      {std::string(38, 'a') + "\xc3\xa9", "info hash must be hexadecimal"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_info_hash(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST(InfoHash, AnyCaseParsesAndWritesBackLowerCase) {
  const std::string lower = "0123456789abcdef0123456789abcdefdeadbeef";
  std::string upper = lower;
  // `std::toupper` is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto a = parse_info_hash(lower);
  auto b = parse_info_hash(upper);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->bytes[0], 0x01);
  EXPECT_EQ(a->bytes[19], 0xef);
  EXPECT_EQ(b->to_hex(), lower);
}

TEST(InfoHash, EveryByteValueRoundTrips) {
  // Thirteen hashes of 20 bytes give 260 slots, enough for all 256 values; the last one wraps from
  // 255 to 0 through 3.
  for (int start = 0; start < 256; start += 20) {
    InfoHash hash;
    for (int i = 0; i < 20; ++i) hash.bytes[i] = static_cast<std::uint8_t>((start + i) % 256);
    auto parsed = parse_info_hash(hash.to_hex());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, hash);
  }
}

}  // namespace
}  // namespace qb
