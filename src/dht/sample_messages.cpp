/*
 * Encodes the queries sent to other DHT nodes and the sample_infohashes reply, and parses the
 * replies to those queries. The encoders only assemble the fields and leave the framing to the
 * shared KRPC functions. Each parser first rejects anything but a response, then returns an Error
 * if a field it depends on is absent, so callers can treat a bad reply like a failed query.
 */
#include "dht/sample_messages.hpp"

#include <algorithm>
#include <cstring>

#include "dht/compact.hpp"

namespace qb {

namespace {

// A list, because "want" may name several address families (BEP 32); "n4" asks for IPv4 nodes.
bencode::Value want_n4() { return bencode::List{"n4"}; }

}  // namespace

std::string encode_sample_infohashes_query(const TransactionId& tid, const NodeId& own_id, const NodeId& target) {
  return encode_krpc_query(tid, "sample_infohashes", {{"id", id_bytes(own_id)}, {"target", id_bytes(target)}});
}

std::string encode_find_node_query(const TransactionId& tid, const NodeId& own_id, const NodeId& target) {
  return encode_krpc_query(tid, "find_node",
                           {{"id", id_bytes(own_id)}, {"target", id_bytes(target)}, {"want", want_n4()}});
}

std::string encode_get_peers_query(const TransactionId& tid, const NodeId& own_id, const InfoHash& info_hash) {
  return encode_krpc_query(tid, "get_peers",
                           {{"id", id_bytes(own_id)}, {"info_hash", info_hash.as_bytes()}, {"want", want_n4()}});
}

std::string encode_sample_infohashes_reply(std::string_view t, const NodeId& own_id,
                                           const std::vector<DhtNode>& nodes) {
  return encode_krpc_response(t, {{"id", id_bytes(own_id)},
                                  {"interval", default_sample_interval},
                                  {"nodes", compact_nodes_v4(nodes)},
                                  {"num", 0},
                                  {"samples", ""}});
}

Result<SampleResponse> parse_sample_response(const KrpcMessage& reply) {
  if (reply.kind != KrpcMessage::Kind::response) return Error("sample_infohashes returned a non-response");
  auto samples = reply.body.find_bytes("samples");
  if (!samples) return Error("sample_infohashes response omitted samples");
  // Each sample is a 20-byte hash: 40 bytes give two, 45 are refused, and none at all is a valid
  // reply without samples.
  if (samples->size() % 20 != 0) return Error("sample_infohashes returned malformed samples");
  SampleResponse out;
  out.samples.resize(samples->size() / 20);
  for (std::size_t i = 0; i < out.samples.size(); ++i)
    std::memcpy(out.samples[i].bytes.data(), samples->data() + 20 * i, 20);
  auto interval = reply.body.find_int("interval");
  // A value outside 0 to 2^32 - 1 is ignored and leaves the field's default; a larger one than
  // max_sample_interval within that range is cut down to it.
  if (interval && *interval >= 0 && *interval < (std::int64_t{1} << 32))
    out.interval = static_cast<std::uint32_t>(std::min<std::int64_t>(*interval, max_sample_interval));
  out.nodes = parse_nodes(reply.body);
  if (auto id = reply.body.find_bytes("id")) out.id = node_id_from(*id);
  return out;
}

Result<std::vector<DhtNode>> parse_find_node_response(const KrpcMessage& reply) {
  if (reply.kind != KrpcMessage::Kind::response) return Error("find_node returned a non-response");
  auto nodes = parse_nodes(reply.body);
  // Makes sure that a successful result holds at least one node.
  if (nodes.empty()) return Error("find_node response contained no nodes");
  return nodes;
}

Result<GetPeersReply> parse_get_peers_response(const KrpcMessage& reply) {
  if (reply.kind != KrpcMessage::Kind::response) return Error("get_peers returned a non-response");
  // Only the presence of the token counts; its value is not kept. In lookup_hash a reply without
  // it is a failure and ends the round.
  if (!reply.body.find_bytes("token")) return Error("get_peers response has no token");
  GetPeersReply out;
  if (const bencode::List* values = reply.body.find_list("values")) {
    // Set by the list being there, whatever it holds: entries that cannot be decoded are skipped,
    // so `peers` may stay empty. Any nodes in the same reply are then not read.
    out.has_peers = true;
    for (const auto& v : *values)
      if (const std::string* b = v.as_bytes())
        if (auto peer = decode_compact_peer(*b)) out.peers.push_back(*peer);
    return out;
  }
  if (auto nodes = reply.body.find_bytes("nodes")) {
    out.nodes = decode_compact_nodes(*nodes, false);
    return out;
  }
  // Looked at only when there is no "nodes" string, so a reply carrying both yields just the IPv4
  // nodes.
  if (const bencode::Value* nodes6 = reply.body.find("nodes6")) {
    if (const std::string* b = nodes6->as_bytes()) out.nodes = decode_compact_nodes(*b, true);
    return out;
  }
  return Error("get_peers response has neither peers nor nodes");
}

}  // namespace qb
