/*
 * Translates between bencoded datagrams and KRPC messages. Decoding reads "t" and then "y", whose
 * value picks the other keys to read and the message fields to fill; the remaining fields keep
 * their defaults. Encoding wraps the caller's arguments, body or error in a new dictionary. The
 * contents of "a" and "r" are not inspected here, so code reading them can meet any bencoded type.
 */
#include "dht/krpc.hpp"

namespace qb {

Result<KrpcMessage> decode_krpc(std::string_view datagram) {
  auto decoded = bencode::decode(datagram, krpc_limits);
  if (!decoded) return std::move(decoded).error();
  bencode::Value& root = *decoded;
  if (!root.as_dict()) return Error("KRPC message is not a dictionary");
  KrpcMessage m;
  auto t = root.find_bytes("t");
  if (!t) return Error("KRPC message has no transaction id");
  m.t = std::string(*t);
  // Stops at the shorter of the two: a one-byte "a" gives {0x61, 0}, while a four-byte id keeps
  // two bytes here and all four in m.t.
  for (std::size_t i = 0; i < m.tid.size() && i < t->size(); ++i) m.tid[i] = static_cast<std::uint8_t>((*t)[i]);
  auto y = root.find_bytes("y");
  if (!y) return Error("KRPC message has no type");
  // Take the first entry of each key, moving the subtrees out instead of copying them.
  auto take = [&root](std::string_view key) -> bencode::Value* {
    // The pointer leads into root and is good only while root lives, so callers move the value out
    // at once.
    for (auto& e : *root.as_dict())
      if (e.key == key) return &e.value;
    return nullptr;
  };
  if (*y == "q") {
    auto method = root.find_bytes("q");
    if (!method) return Error("KRPC query has no method");
    m.kind = KrpcMessage::Kind::query;
    m.method = std::string(*method);
    if (auto* a = take("a")) m.args = std::move(*a);
  } else if (*y == "r") {
    auto* r = take("r");
    if (!r) return Error("KRPC response has no body");
    m.kind = KrpcMessage::Kind::response;
    m.body = std::move(*r);
  } else if (*y == "e") {
    const bencode::List* e = root.find_list("e");
    if (!e) return Error("KRPC error has no error list");
    m.kind = KrpcMessage::Kind::error;
    if (e->size() > 0 && (*e)[0].as_int()) m.error_code = *(*e)[0].as_int();
    if (e->size() > 1 && (*e)[1].as_bytes()) m.error_text = *(*e)[1].as_bytes();
  } else {
    return Error("KRPC message has an unknown type");
  }
  return m;
}

std::string_view tid_bytes(const TransactionId& tid) { return {reinterpret_cast<const char*>(tid.data()), tid.size()}; }

std::string encode_krpc_query(const TransactionId& tid, std::string_view method, bencode::Dict args) {
  // Keys stand in ascending byte order (a, q, t, y), as bencoding requires of dictionaries.
  return bencode::encode(bencode::Dict{{"a", std::move(args)}, {"q", method}, {"t", tid_bytes(tid)}, {"y", "q"}});
}

std::string encode_krpc_response(std::string_view t, bencode::Dict body) {
  return bencode::encode(bencode::Dict{{"r", std::move(body)}, {"t", t}, {"y", "r"}});
}

std::string encode_krpc_error(std::string_view t, std::int64_t code, std::string_view text) {
  return bencode::encode(bencode::Dict{{"e", bencode::List{code, text}}, {"t", t}, {"y", "e"}});
}

}  // namespace qb
