/*
 * Converts between node lists and the packed byte strings of DHT messages. Encoding picks the
 * nodes of one family, and decoding walks entries of fixed size, with read_address shared by nodes
 * and peers.
 */
#include "dht/compact.hpp"

#include <cstring>

namespace qb {

namespace {

// The port goes out high byte first: 6881 is 0x1AE1 and becomes 1A E1.
void append_node(std::string& out, const DhtNode& n) {
  out += id_bytes(n.id);
  out += n.addr.ip.wire();
  out += static_cast<char>(n.addr.port >> 8);
  out += static_cast<char>(n.addr.port & 0xff);
}

// The casts matter where char is signed: a byte such as E1 would otherwise be negative and spoil
// the high byte.
std::uint16_t read_port(const char* p) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(p[0]) << 8) | static_cast<std::uint8_t>(p[1]));
}

// The caller must have checked that 6 bytes, or 18 for IPv6, can be read at `p`.
NetAddress read_address(const char* p, bool v6) {
  NetAddress a;
  a.ip.v6 = v6;
  std::size_t n = v6 ? 16 : 4;
  std::memcpy(a.ip.bytes.data(), p, n);
  a.port = read_port(p + n);
  // An IPv4-mapped address names an IPv4 node, and its replies arrive from the IPv4 address.
  a.ip = a.ip.unmapped();
  return a;
}

void read_nodes(std::vector<DhtNode>& out, std::string_view bytes, bool v6) {
  // An id of 20 bytes, an address of 16 or 4, and a port of 2.
  std::size_t entry = v6 ? 38 : 26;
  // For IPv4, 60 bytes give two entries and the last 8 are left.
  for (std::size_t at = 0; at + entry <= bytes.size(); at += entry) {
    DhtNode n;
    std::memcpy(n.id.data(), bytes.data() + at, 20);
    n.addr = read_address(bytes.data() + at + 20, v6);
    out.push_back(n);
  }
}

}  // namespace

std::string compact_nodes_v4(const std::vector<DhtNode>& nodes) {
  std::string out;
  for (const auto& n : nodes)
    if (!n.addr.ip.v6) append_node(out, n);
  return out;
}

std::string compact_nodes_v6(const std::vector<DhtNode>& nodes) {
  std::string out;
  for (const auto& n : nodes)
    if (n.addr.ip.v6) append_node(out, n);
  return out;
}

std::vector<DhtNode> decode_compact_nodes(std::string_view bytes, bool v6) {
  std::vector<DhtNode> out;
  read_nodes(out, bytes, v6);
  return out;
}

std::vector<DhtNode> parse_nodes(const bencode::Value& body) {
  std::vector<DhtNode> out;
  if (auto v4 = body.find_bytes("nodes")) read_nodes(out, *v4, false);
  if (auto v6 = body.find_bytes("nodes6")) read_nodes(out, *v6, true);
  return out;
}

std::optional<NetAddress> decode_compact_peer(std::string_view bytes) {
  // The length alone tells the family.
  if (bytes.size() == 6) return read_address(bytes.data(), false);
  if (bytes.size() == 18) return read_address(bytes.data(), true);
  return std::nullopt;
}

}  // namespace qb
