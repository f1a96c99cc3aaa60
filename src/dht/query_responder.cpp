/*
 * Answers incoming KRPC queries and keeps the shared routing table up to date. answer_query runs a
 * message through the admission limit and the kind check, learns its sender, checks the length of
 * its transaction id and only then branches on the method; announce_peer continues in
 * answer_announce_peer, which needs a token of the kind the get_peers branch hands out. An empty
 * optional means that nothing is sent back. The nodes learned from our own queries and the
 * outcomes of those queries reach the same table through add_routable_nodes and
 * watch_query_outcomes, under the same mutex.
 */
#include "dht/query_responder.hpp"

#include "dht/compact.hpp"
#include "dht/routable.hpp"
#include "dht/sample_messages.hpp"

namespace qb {

namespace {

constexpr std::size_t reply_node_count = 8;

// Returns copies, so the callers encode their reply after the lock is released.
std::vector<DhtNode> nearest(const QueryResponder& r, const NodeId& target) {
  std::lock_guard lock(r.table->mutex);
  return r.table->table.closest(target, reply_node_count);
}

void add_node_lists(bencode::Dict& body, const std::vector<DhtNode>& nodes) {
  body.push_back({"nodes", compact_nodes_v4(nodes)});
  std::string v6 = compact_nodes_v6(nodes);
  if (!v6.empty()) body.push_back({"nodes6", std::move(v6)});
}

// Empty when the message has no arguments, lacks the key or holds bytes that node_id_from refuses;
// the callers treat these alike. It also reads info-hashes, which have the form of a node id.
std::optional<NodeId> arg_id(const KrpcMessage& q, std::string_view key) {
  if (!q.args) return std::nullopt;
  auto bytes = q.args->find_bytes(key);
  return bytes ? node_id_from(*bytes) : std::nullopt;
}

}  // namespace

void add_routable_nodes(SharedRoutingTable& table, std::vector<DhtNode> nodes, CrawlerStats& stats) {
  std::lock_guard lock(table.mutex);
  for (const DhtNode& n : nodes)
    if (is_routable_node(n.addr) && table.reachable.reaches(n.addr)) table.table.insert(n);
  // Read under the lock that covers the inserts, so a concurrent batch cannot overwrite the
  // statistic with an older count.
  stats.set_nodes_known(table.table.node_count());
}

// The observer shares ownership of the table, which therefore lives as long as the observer does.
// It locks the mutex itself, so it must not be called by a thread that already holds it.
void watch_query_outcomes(DhtSocket& socket, std::shared_ptr<SharedRoutingTable> table) {
  socket.set_outcome_observer(std::make_shared<const QueryOutcome>([table](const NetAddress& node, bool answered) {
    std::lock_guard lock(table->mutex);
    if (answered)
      table->table.note_reply(node);
    else
      table->table.note_failure(node);
  }));
}

std::optional<std::string> answer_query(const QueryResponder& r, const KrpcMessage& q, const NetAddress& source,
                                        std::uint64_t window) {
  // Comes first, so that a refused address neither enters the table nor costs a reply.
  if (!r.admit(source.ip)) return std::nullopt;
  if (q.kind != KrpcMessage::Kind::query) return std::nullopt;

  // Learn the sender, but only at an address we would query ourselves: a table open to any claimed address would
  // let one sender steer our queries at loopback or private hosts.
  if (auto id = arg_id(q, "id"); id && is_routable_node(source)) {
    std::lock_guard lock(r.table->mutex);
    // Happens before the method is looked at, so even a query with an unknown method can add its
    // sender.
    r.table->table.insert(DhtNode{source, *id});
    r.stats->set_nodes_known(r.table->table.node_count());
  }

  // The reply carries the querier's "t" as it came; one too long to be a sane id is not answered.
  if (q.t.size() > max_echoed_transaction_id) return std::nullopt;
  const std::string_view own = id_bytes(r.own_id);
  const std::string& m = q.method;
  if (m == "ping") return encode_krpc_response(q.t, {{"id", own}});
  if (m == "find_node") {
    auto target = arg_id(q, "target");
    if (!target) return std::nullopt;
    bencode::Dict body{{"id", own}};
    add_node_lists(body, nearest(r, *target));
    return encode_krpc_response(q.t, std::move(body));
  }
  if (m == "get_peers") {
    auto info_hash = arg_id(q, "info_hash");
    if (!info_hash) return std::nullopt;
    auto nodes = nearest(r, *info_hash);
    // Made from the IP address and the window but not the port, so the later announcement may come
    // from another port of the same address.
    auto token = make_announce_token(r.token_secret, source.ip, window);
    bencode::Dict body{{"id", own}, {"token", std::string_view(reinterpret_cast<const char*>(token.data()), 8)}};
    add_node_lists(body, nodes);
    return encode_krpc_response(q.t, std::move(body));
  }
  if (m == "sample_infohashes") {
    auto target = arg_id(q, "target");
    if (!target) return std::nullopt;
    return encode_sample_infohashes_reply(q.t, r.own_id, nearest(r, *target));
  }
  if (m == "announce_peer") return answer_announce_peer(r, q, source, window);
  return encode_krpc_error(q.t, 204, "Method unknown");
}

std::optional<std::string> answer_announce_peer(const QueryResponder& r, const KrpcMessage& q, const NetAddress& source,
                                                std::uint64_t window) {
  // The token is checked before anything else about the announcement.
  auto token = q.args ? q.args->find_bytes("token") : std::nullopt;
  if (!token) return std::nullopt;
  // A wrong token is answered with an error, whereas a missing one gets no reply.
  if (!announce_token_valid(r.token_secret, source.ip, window, *token)) return encode_krpc_error(q.t, 203, "Bad token");
  auto info_hash = arg_id(q, "info_hash");
  if (!info_hash) return std::nullopt;
  std::uint16_t port = 0;
  // Any other value, or no such key, means that the explicit port is used.
  if (q.args->find_int("implied_port") == 1) {
    // A datagram from port 0 names no port a peer could listen on, no more than an explicit port 0 does.
    if (source.port == 0) return std::nullopt;
    port = source.port;
  } else {
    auto p = q.args->find_int("port");
    // Checked before the cast to 16 bits, where 65537 would wrap to port 1.
    if (!p || *p < 1 || *p > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(*p);
  }
  Discovery d;
  std::copy(info_hash->begin(), info_hash->end(), d.info_hash.bytes.begin());
  d.peers.push_back(NetAddress{source.ip, port});
  if (r.offer_discovery(std::move(d)))
    CrawlerStats::add(r.stats->discoveries_emitted);
  else
    CrawlerStats::add(r.stats->queue_drops);
  // The announcer gets the same reply whether or not the discovery was accepted; a refusal shows
  // only in queue_drops.
  return encode_krpc_response(q.t, {{"id", id_bytes(r.own_id)}});
}

}  // namespace qb
