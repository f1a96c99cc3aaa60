/*
 * Builds and checks the byte strings that MetadataExchange sends and receives. The functions keep
 * no state, and the fixed offsets in the check mirror the order in which the handshake is written.
 */
#include "metadata/peer_wire.hpp"

#include <cstring>
#include <limits>

#include "common/bencode.hpp"

namespace qb::peer_wire {

// One length byte, 19 of protocol name, 8 reserved, 20 of info hash and 20 of peer id make 68. The
// reserved field starts at offset 20, so extension_byte 25 is its index 5.
std::string handshake(const InfoHash& info_hash, const PeerId& peer_id) {
  std::string out;
  out.reserve(handshake_size);
  out += static_cast<char>(protocol_name.size());
  out += protocol_name;
  std::array<char, 8> reserved{};
  reserved[extension_byte - 20] = static_cast<char>(extension_bit);
  out.append(reserved.data(), reserved.size());
  out += info_hash.as_bytes();
  out.append(reinterpret_cast<const char*>(peer_id.data()), peer_id.size());
  return out;
}

Status check_handshake_reply(std::string_view reply, const InfoHash& info_hash) {
  QB_ASSERT(reply.size() == handshake_size);
  // The info hash sits at 1 + 19 + 8 = 28. The peer id behind it, from offset 48, is not looked
  // at.
  if (static_cast<unsigned char>(reply[0]) != protocol_name.size() || reply.substr(1, 19) != protocol_name ||
      reply.substr(28, 20) != info_hash.as_bytes())
    return Error("invalid peer handshake");
  if ((static_cast<unsigned char>(reply[extension_byte]) & extension_bit) == 0)
    return Error("peer does not support the extension protocol");
  return {};
}

Result<std::string> extension_message(std::uint8_t extended_id, std::string_view payload) {
  // The length field also counts the two id bytes, hence the 2 kept back. A 25-byte payload gets
  // length 27 and makes a 31-byte message.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max() - 2) return Error("extension message is too large");
  auto length = static_cast<std::uint32_t>(payload.size() + 2);
  std::string out;
  out.reserve(length + 4);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  out += static_cast<char>(extended_message_id);
  out += static_cast<char>(extended_id);
  out += payload;
  return out;
}

// The peer puts this id on the ut_metadata messages it sends back, and on_piece_message drops
// messages with any other.
std::string extension_handshake_payload() {
  bencode::Dict m{{"ut_metadata", bencode::Value(our_ut_metadata_id)}};
  bencode::Dict top{{"m", bencode::Value(std::move(m))}};
  return bencode::encode(bencode::Value(std::move(top)));
}

std::string metadata_request_payload(std::int64_t piece) {
  bencode::Dict d{{"msg_type", bencode::Value(0)}, {"piece", bencode::Value(piece)}};
  return bencode::encode(bencode::Value(std::move(d)));
}

}  // namespace qb::peer_wire
