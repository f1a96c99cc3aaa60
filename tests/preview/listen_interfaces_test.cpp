/*
 * Hands listen_interfaces the text of an IPv4 and an IPv6 routing table, laid out as Linux shows
 * them in /proc/net/route and /proc/net/ipv6_route, and compares the listen list it returns. Both
 * tables are plain strings, so the host's own network has no say in the results. A device with a
 * default route that is up is listed once with port 0, which leaves the port to the system; when
 * no device qualifies, the list is loopback for both address families.
 */
#include "preview/torrents/detail/listen_interfaces.hpp"

#include <gtest/gtest.h>

namespace qb::preview::detail {
namespace {

// The IPv4 table opens with this line of column names; the IPv6 table has no such line, so its
// first line is already a route.
const std::string v4_header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(ListenInterfaces, TheDevicesOfTheDefaultRoutesElseLoopback) {
  struct Case {
    std::string name;
    std::string v4, v6;
    std::string listen;
  };
  // An IPv4 row is a default route when destination and mask are both zero, so the 000200C0 row
  // adds nothing. Flags 0003 have the lowest bit (up) set and 0002 do not, which is why the latter
  // ends at loopback. A comma separates entries in libtorrent's list, so "a,b" would read as two.
  const std::vector<Case> cases{
      {"one IPv4 default route",
       v4_header + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                   "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "", "eth0:0"},
      {"the same device for IPv6, and loopback's reject route left out",
       v4_header + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
       "00000000000000000000000000000000 00000100 00000002 00000000 00000001     eth0\n"
       "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
       "fd000000000000000000000000000001 00000400 00000009 00000000 00000003     eth0\n"
       "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
       "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n",
       "eth0:0"},
      {"an IPv6-only default route on another device",
       v4_header + "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
       "fe800000000000000000000000000001 00000400 00000001 00000000 00000003  wg-out\n",
       "wg-out:0"},
      {"two IPv4 default routes",
       v4_header + "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                   "eth1\t00000000\t010300C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n",
       "", "eth0:0,eth1:0"},
      {"a default route that is down", v4_header + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "",
       "127.0.0.1:0,[::1]:0"},
      {"a device name libtorrent's list cannot carry",
       v4_header + "a,b\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "", "127.0.0.1:0,[::1]:0"},
      {"no default route (a namespace with loopback only)", v4_header, "", "127.0.0.1:0,[::1]:0"},
      {"tables that could not be read", "", "", "127.0.0.1:0,[::1]:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(listen_interfaces(c.v4, c.v6), c.listen) << c.name;
}

}  // namespace
}  // namespace qb::preview::detail
