#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qb::preview::detail {

// The engine's listen_interfaces: the devices of the default routes (IPv4 table first), each on an ephemeral port,
// so that the socket sits on the interface the engine reaches its peers through and on no other; loopback when the
// machine has no default route. `ipv4_routes` and `ipv6_routes` are the texts of /proc/net/route and
// /proc/net/ipv6_route.
std::string listen_interfaces(std::string_view ipv4_routes, std::string_view ipv6_routes);

// A routing table's text; empty when it cannot be read.
std::string read_routes(const std::filesystem::path& path);

}  // namespace qb::preview::detail
