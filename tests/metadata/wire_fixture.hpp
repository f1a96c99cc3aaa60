/*
 * Builds the byte strings a scripted BitTorrent peer sends: the handshake, length-prefixed
 * messages and the bencoded payloads of the metadata exchange. The payload builders return bare
 * bytes, which extended() puts behind two id bytes and frame() behind a length, while the
 * handshake goes out unframed. Values are not checked, so tests can also build malformed messages.
 */
#pragma once

// Byte builders for a scripted peer: what a peer sends, framed as on the wire.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bencode.hpp"
#include "common/info_hash.hpp"

namespace qb::testing {

inline InfoHash sha1_hash(std::string_view bytes) {
  InfoHash h;
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), h.bytes.data(), &length, EVP_sha1(), nullptr);
  return h;
}

inline std::string be32(std::uint32_t n) {
  std::string s(4, '\0');
  // Most significant byte first: 258 becomes 00 00 01 02.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return s;
}

// A framed message with this body (id first).
inline std::string frame(std::string_view body) {
  return be32(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

inline std::string extended(std::uint8_t ext_id, std::string_view payload) {
  // 20 is the message id of the extension protocol, and `ext_id` selects the extension. Both count
  // toward the length, so a 10-byte payload is framed as 12.
  std::string body{static_cast<char>(20), static_cast<char>(ext_id)};
  body += payload;
  return frame(body);
}

// A peer's 68-byte handshake reply.
inline std::string peer_handshake(const InfoHash& h, std::uint8_t reserved5 = 0x10,
                                  std::string_view protocol = "BitTorrent protocol", char length_byte = 19) {
  std::string s;
  s += length_byte;
  s += protocol;
  std::string reserved(8, '\0');
  reserved[5] = static_cast<char>(reserved5);
  s += reserved;
  s += h.as_bytes();
  s += std::string(20, 'P');
  return s;
}

inline std::string ext_handshake_payload(std::int64_t ut_metadata, std::int64_t metadata_size) {
  bencode::Dict m{{"ut_metadata", bencode::Value(ut_metadata)}};
  bencode::Dict top{{"m", bencode::Value(std::move(m))},
                    {"metadata_size", bencode::Value(metadata_size)},
                    {"v", bencode::Value("scripted")}};
  return bencode::encode(bencode::Value(std::move(top)));
}

inline std::string piece_payload(std::int64_t msg_type, std::int64_t piece, std::string_view data = {},
                                 std::int64_t total_size = -1) {
  bencode::Dict d{{"msg_type", bencode::Value(msg_type)}, {"piece", bencode::Value(piece)}};
  // Left out when negative, the default. Appending it last keeps the keys sorted.
  if (total_size >= 0) d.push_back({"total_size", bencode::Value(total_size)});
  // The data follows the dictionary raw, without a bencode length, so a reader must find where the
  // dictionary ends.
  return bencode::encode(bencode::Value(std::move(d))) + std::string(data);
}

}  // namespace qb::testing
