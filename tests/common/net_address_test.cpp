#include "common/net_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

using namespace std::string_literals;

TEST(NetAddress, TextWithANulIsRefused) {
  // The C address parser stops at a NUL: whatever follows one must not pass unseen.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"[::1]:8080", true},
      {"127.0.0.1\0x:8080"s, false},
      {"127.0.0.1\0:8080"s, false},
      {"127.0.0.1:8080\0"s, false},
      {"[::1\0x]:8080"s, false},
      {std::string(1, '\0') + "127.0.0.1:8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetAddress::parse(c.text).has_value(), c.accepted) << c.text.size();
    // The host:port split used for host names (the bootstrap routers) refuses it as well.
    EXPECT_EQ(split_host_port(c.text).has_value(), c.accepted) << c.text.size();
  }
  EXPECT_FALSE(IpAddress::parse("10.0.0.1\0"s));
  EXPECT_FALSE(split_host_port("router.example\0.evil:6881"s));
  EXPECT_TRUE(split_host_port("router.example:6881"));
}

}  // namespace
}  // namespace qb
