/*
 * Decides whether an address may be used, by refusing known ranges and accepting the rest.
 * is_routable_node rejects port 0, unwraps a mapped address and passes it to the test for its
 * family.
 */
#include "dht/routable.hpp"

#include <cstdint>

namespace qb {

namespace {

bool in_v4(const IpAddress& ip, std::uint8_t a, std::uint8_t b, std::uint8_t c, int prefix) {
  std::uint32_t addr = (std::uint32_t{ip.bytes[0]} << 24) | (std::uint32_t{ip.bytes[1]} << 16) |
                       (std::uint32_t{ip.bytes[2]} << 8) | ip.bytes[3];
  std::uint32_t net = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8);
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == (net & mask);
}

bool routable_v4(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  return !(in_v4(ip, 10, 0, 0, 8) || in_v4(ip, 127, 0, 0, 8) || in_v4(ip, 169, 254, 0, 16) ||
           in_v4(ip, 172, 16, 0, 12) || in_v4(ip, 192, 168, 0, 16) || in_v4(ip, 192, 0, 2, 24) ||
           in_v4(ip, 198, 51, 100, 24) || in_v4(ip, 203, 0, 113, 24) || in_v4(ip, 224, 0, 0, 4));
}

bool routable_v6(const IpAddress& ip) {
  const auto& b = ip.bytes;
  bool zero15 = true;
  for (int i = 0; i < 15; ++i) zero15 = zero15 && b[i] == 0;
  if (zero15 && (b[15] == 0 || b[15] == 1)) return false;   // :: and ::1
  if (b[0] == 0xff) return false;                           // ff00::/8
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return false;                  // fc00::/7
  return true;
}

}  // namespace

bool is_routable_node(const NetAddress& addr) {
  if (addr.port == 0) return false;
  IpAddress ip = addr.ip.unmapped();
  return ip.v6 ? routable_v6(ip) : routable_v4(ip);
}

}  // namespace qb
