#pragma once

#include "common/net_address.hpp"

namespace qb {

// The one rule for which node and peer addresses the DHT side queries or stores: no port 0, and none of the
// loopback, private, link-local, documentation, multicast or broadcast ranges. An IPv4-mapped IPv6 address is
// judged as the IPv4 address it carries, so ::ffff:127.0.0.1 is not a way around the rule.
bool is_routable_node(const NetAddress& addr);

}  // namespace qb
