/*
 * Checks is_routable_node against a table of addresses written as text with a port. Each row goes
 * through NetAddress::parse and the verdict is compared with the row's flag, with the address
 * printed on a mismatch. Port 0 is refused even when the address itself would pass.
 */
#include "dht/routable.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(Routable, AddressTable) {
  struct Case {
    const char* addr;
    bool routable;
  } cases[] = {
      {"1.2.3.4:6881", true},
      {"1.2.3.4:0", false},
      {"0.0.0.0:6881", false},
      {"0.1.2.3:6881", true},
      {"10.0.0.1:6881", false},
      {"11.0.0.1:6881", true},
      {"127.0.0.1:6881", false},
      {"127.255.255.254:6881", false},
      {"169.254.1.1:6881", false},
      {"169.255.1.1:6881", true},
      {"172.15.0.1:6881", true},
      {"172.16.0.1:6881", false},
      {"172.31.255.255:6881", false},
      {"172.32.0.1:6881", true},
      {"192.168.1.1:6881", false},
      {"192.169.1.1:6881", true},
      {"192.0.2.1:6881", false},
      {"192.0.3.1:6881", true},
      {"198.51.100.7:6881", false},
      {"198.51.101.7:6881", true},
      {"203.0.113.9:6881", false},
      {"203.0.114.9:6881", true},
      {"224.0.0.1:6881", false},
      {"239.255.255.255:6881", false},
      {"240.0.0.1:6881", true},
      {"255.255.255.254:6881", true},
      {"255.255.255.255:6881", false},
      {"100.64.0.1:6881", true},
      {"100.127.255.1:6881", true},
      {"[::]:6881", false},
      {"[::1]:6881", false},
      {"[::2]:6881", true},
      {"[ff02::1]:6881", false},
      {"[fe80::1]:6881", false},
      {"[febf::1]:6881", false},
      {"[fec0::1]:6881", true},
      {"[fc00::1]:6881", false},
      {"[fd00::1]:6881", false},
      {"[fe00::1]:6881", true},
      {"[2001:db8::1]:6881", true},
      {"[2001:db8::1]:0", false},
      // IPv4-mapped addresses are judged by the IPv4 address inside.
      {"[::ffff:127.0.0.1]:6881", false},
      {"[::ffff:10.1.2.3]:6881", false},
      {"[::ffff:192.168.0.1]:6881", false},
      {"[::ffff:1.2.3.4]:6881", true},
      {"[::ffff:100.64.0.1]:6881", true},
  };
  for (const auto& c : cases) {
    auto addr = NetAddress::parse(c.addr);
    // A row that does not parse has to end the test here, because the next line dereferences addr.
    ASSERT_TRUE(addr) << c.addr;
    EXPECT_EQ(is_routable_node(*addr), c.routable) << c.addr;
  }
}

}  // namespace
}  // namespace qb
