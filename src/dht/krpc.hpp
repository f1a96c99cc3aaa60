#pragma once

// KRPC messages over UDP (BEP 5): queries, responses and errors, bencoded dictionaries with a transaction id.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bencode.hpp"
#include "common/result.hpp"

namespace qb {

// KRPC datagrams: at most 8192 bytes, shallow, and no more values than such a datagram can sensibly hold.
inline constexpr bencode::Limits krpc_limits{10, 1024, 8192};

// Our own queries carry 2-byte transaction ids; incoming messages are matched to them by these 2 bytes.
using TransactionId = std::array<std::uint8_t, 2>;

// A reply echoes the querier's "t" byte for byte; longer ids than this are not answered.
inline constexpr std::size_t max_echoed_transaction_id = 16;

struct KrpcMessage {
  enum class Kind : std::uint8_t { query, response, error };

  Kind kind = Kind::query;
  TransactionId tid{};  // the first two bytes of "t", zero-filled when shorter
  std::string t;        // "t" exactly as received
  // Query: "q" and, when present, "a".
  std::string method;
  std::optional<bencode::Value> args;
  // Response: "r".
  bencode::Value body;
  // Error: "e" = [code, text]; a missing or mistyped part reads as 0 or "".
  std::int64_t error_code = 0;
  std::string error_text;
};

// One whole datagram. Fails on anything that is not a dictionary with a byte-string "t" and a "y" of "q" (with a
// byte-string "q"), "r" (with "r") or "e" (with a list "e"), or that breaks the KRPC decoding limits.
Result<KrpcMessage> decode_krpc(std::string_view datagram);

std::string_view tid_bytes(const TransactionId& tid);

std::string encode_krpc_query(const TransactionId& tid, std::string_view method, bencode::Dict args);
std::string encode_krpc_response(std::string_view t, bencode::Dict body);
std::string encode_krpc_error(std::string_view t, std::int64_t code, std::string_view text);

}  // namespace qb
