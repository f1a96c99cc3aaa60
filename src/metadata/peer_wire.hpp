#pragma once

// The peer wire as the metadata fetcher speaks it: the BitTorrent handshake (BEP 3), extended messages
// (BEP 10) and ut_metadata requests (BEP 9). Byte layouts only; no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/info_hash.hpp"
#include "common/result.hpp"

namespace qb::peer_wire {

inline constexpr std::size_t handshake_size = 68;
inline constexpr std::string_view protocol_name = "BitTorrent protocol";
// Byte 5 of the reserved field: the extension protocol (BEP 10).
inline constexpr std::size_t extension_byte = 25;
inline constexpr std::uint8_t extension_bit = 0x10;

// Largest message body (id included) read from a peer.
inline constexpr std::size_t max_message_bytes = 65536;

inline constexpr std::uint8_t extended_message_id = 20;
inline constexpr std::uint8_t extension_handshake_id = 0;
// The id under which we ask peers to send ut_metadata messages.
inline constexpr std::uint8_t our_ut_metadata_id = 1;

inline constexpr std::size_t metadata_piece_bytes = 16384;

using PeerId = std::array<std::uint8_t, 20>;

// The 68-byte handshake with only the extension-protocol bit set.
std::string handshake(const InfoHash& info_hash, const PeerId& peer_id);

// Checks a 68-byte handshake reply: "invalid peer handshake" for a wrong length byte, protocol string or info
// hash, then "peer does not support the extension protocol" when the extension bit is clear.
Status check_handshake_reply(std::string_view reply, const InfoHash& info_hash);

// One framed extended message: length, 20, the extended id, the payload.
// Fails with "extension message is too large" when the length does not fit its 32-bit field.
Result<std::string> extension_message(std::uint8_t extended_id, std::string_view payload);

// Our extension handshake payload: {"m": {"ut_metadata": 1}}, nothing else.
std::string extension_handshake_payload();

// A ut_metadata request payload: {"msg_type": 0, "piece": i}.
std::string metadata_request_payload(std::int64_t piece);

}  // namespace qb::peer_wire
