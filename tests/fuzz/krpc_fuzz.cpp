// One KRPC datagram as the DHT socket receives it: decoded by handle_datagram, queries answered by the crawler's
// query responder, and replies read as the crawler reads the replies to its own queries.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/assert.hpp"
#include "dht/dht_socket.hpp"
#include "dht/query_responder.hpp"
#include "dht/sample_messages.hpp"

namespace {

using namespace qb;

// The announce-token window and secret the seeds' announce_peer tokens were made with.
constexpr std::uint64_t token_window = 1000;

NodeId own_id() {
  NodeId id;
  id.fill('O');
  return id;
}

void answer_from(std::string_view datagram, const NetAddress& source) {
  static boost::asio::io_context io;
  QueryResponder responder;
  responder.admit = [](const IpAddress&) { return true; };
  responder.table = std::make_shared<SharedRoutingTable>(own_id());
  responder.stats = std::make_shared<CrawlerStats>();
  std::size_t discoveries = 0;
  responder.offer_discovery = [&discoveries](Discovery) { return ++discoveries < 4; };
  responder.token_secret[0] = 42;
  responder.own_id = own_id();

  std::vector<std::string> sent;
  auto socket = DhtSocket::with_sender(io.get_executor(), DhtSocket::Options{}, responder.stats,
                                       [&sent](std::string_view bytes, const NetAddress&, int&) {
                                         sent.emplace_back(bytes);
                                         return true;
                                       });
  socket->set_query_handler(
      std::make_shared<const QueryHandler>([&responder](const KrpcMessage& query, const NetAddress& from) {
        return answer_query(responder, query, from, token_window);
      }));
  socket->handle_datagram(datagram, source);
  QB_ASSERT(sent.size() <= 1);
  for (const std::string& reply : sent) {
    // What we send is itself well-formed KRPC echoing the querier's transaction id.
    auto query = decode_krpc(datagram);
    auto decoded = decode_krpc(reply);
    QB_ASSERT(query && decoded);
    QB_ASSERT(decoded->t == query->t && decoded->kind != KrpcMessage::Kind::query);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  answer_from(datagram, *NetAddress::parse("100.64.1.1:6881"));
  answer_from(datagram, *NetAddress::parse("[2001:db8::1]:6881"));

  if (auto message = decode_krpc(datagram); message && message->kind == KrpcMessage::Kind::response) {
    (void)parse_sample_response(*message);
    (void)parse_find_node_response(*message);
    (void)parse_get_peers_response(*message);
  }
  return 0;
}
