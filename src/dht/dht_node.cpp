/*
 * Makes and compares 20-byte DHT keys; a node's own id is the SHA-1 digest of a random number and
 * a fixed label, so equal numbers give equal ids.
 */
#include "dht/dht_node.hpp"

#include <openssl/sha.h>

#include <cstring>
#include <string_view>

#include "common/secure_random.hpp"

namespace qb {

namespace {
constexpr std::string_view node_id_label = "quillbarrow-node-id";
static_assert(node_id_label.size() == 19);
}  // namespace

NodeId xor_distance(const NodeId& a, const NodeId& b) {
  NodeId d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

NodeId random_node_id() { return secure_random_array<20>(); }

NodeId make_node_id(std::uint64_t random) {
  std::uint8_t input[8 + node_id_label.size()];
  // Most significant byte first, whatever the host's byte order: random = 1 gives seven zero bytes
  // and then 0x01.
  for (int i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(random >> (56 - 8 * i));
  std::memcpy(input + 8, node_id_label.data(), node_id_label.size());
  NodeId id;
  SHA1(input, sizeof input, id.data());
  return id;
}

NodeId make_node_id() { return make_node_id(secure_random_u64()); }

std::optional<NodeId> node_id_from(std::string_view bytes) {
  if (bytes.size() != 20) return std::nullopt;
  NodeId id;
  std::memcpy(id.data(), bytes.data(), 20);
  return id;
}

}  // namespace qb
