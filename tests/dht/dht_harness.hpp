#pragma once

// Test support for the DHT side: running a coroutine to its end, and a scripted network of DHT nodes that answers
// the queries a sender-based DhtSocket sends, at the wire, through the production codec.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/sleep.hpp"
#include "config/config.hpp"
#include "dht/compact.hpp"
#include "dht/dht_socket.hpp"
#include "dht/krpc.hpp"
#include "dht/routing_table.hpp"
#include "dht/sample_messages.hpp"

namespace qb::test {

// Runs `body` on `ctx` until it and everything it left behind have finished; rethrows its exception.
template <class Body>
void run_coroutine(boost::asio::io_context& ctx, Body body) {
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  ctx.restart();
  if (failure) std::rethrow_exception(failure);
}

// Lets other work of the context run for a moment; for waiting on a condition in a test.
inline boost::asio::awaitable<void> yield_to(boost::asio::io_context&) {
  co_await async::sleep_for(std::chrono::milliseconds(1), std::stop_token());
}

inline NetAddress addr(std::string_view text) { return *NetAddress::parse(text); }

inline NodeId id_of(std::uint8_t first, std::uint8_t last = 0) {
  NodeId id{};
  id[0] = first;
  id[19] = last;
  return id;
}

inline InfoHash hash_of(std::uint32_t n) {
  InfoHash h;
  h.bytes.fill(0xab);
  for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return h;
}

// A node of the scripted network and how it answers each method; nullopt answers nothing.
struct FakeNode {
  std::optional<NodeId> id;
  bool samples_supported = true;
  std::vector<InfoHash> samples;
  std::int64_t interval = 300;
  std::vector<DhtNode> nodes;     // find_node answers and get_peers answers without peers
  std::vector<NetAddress> peers;  // get_peers "values" when not empty
  bool silent = false;            // never answers
  std::function<std::optional<std::string>(const KrpcMessage&)> custom;  // answers every query instead
  std::chrono::milliseconds delay{0};                                    // before the answer arrives

  std::optional<std::string> answer(const KrpcMessage& q) const {
    if (silent) return std::nullopt;
    if (custom) return custom(q);
    bencode::Dict body;
    if (id) body.push_back({"id", id_bytes(*id)});
    if (q.method == "sample_infohashes") {
      if (!samples_supported) return encode_krpc_error(q.t, 204, "Method unknown");
      std::string s;
      for (const auto& h : samples) s += h.as_bytes();
      body.push_back({"samples", s});
      body.push_back({"interval", interval});
      body.push_back({"num", static_cast<std::int64_t>(samples.size())});
      body.push_back({"nodes", compact_nodes_v4(nodes)});
    } else if (q.method == "find_node") {
      body.push_back({"nodes", compact_nodes_v4(nodes)});
    } else if (q.method == "get_peers") {
      body.push_back({"token", "tok"});
      if (!peers.empty()) {
        bencode::List values;
        for (const auto& p : peers) {
          std::string v(p.ip.wire());
          v += static_cast<char>(p.port >> 8);
          v += static_cast<char>(p.port & 0xff);
          values.emplace_back(v);
        }
        body.push_back({"values", std::move(values)});
      } else {
        body.push_back({"nodes", compact_nodes_v4(nodes)});
      }
    } else {
      return encode_krpc_error(q.t, 204, "Method unknown");
    }
    return encode_krpc_response(q.t, std::move(body));
  }
};

// Plays the network for one sender-based DhtSocket: queries to known addresses are answered asynchronously.
class FakeNet {
 public:
  explicit FakeNet(boost::asio::io_context& ctx) : ctx_(ctx) {}

  std::shared_ptr<DhtSocket> make_socket(std::shared_ptr<CrawlerStats> stats, DhtSocket::Options options = fast()) {
    socket_ = DhtSocket::with_sender(ctx_.get_executor(), options, std::move(stats),
                                     [this](std::string_view bytes, const NetAddress& to, int&) {
                                       deliver(std::string(bytes), to);
                                       return true;
                                     });
    return socket_;
  }

  static DhtSocket::Options fast() {
    DhtSocket::Options o;
    o.query_timeout = std::chrono::milliseconds(200);
    o.queries_per_second = 1e6;
    return o;
  }

  FakeNode& node(std::string_view address) { return nodes_[addr(address)]; }

  // Every query sent, in order: (destination, method).
  std::vector<std::pair<std::string, std::string>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t sent_count(std::string_view method) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& s : sent_) n += s.second == method;
    return n;
  }

 private:
  void deliver(std::string bytes, const NetAddress& to) {
    auto q = decode_krpc(bytes);
    if (!q) return;
    std::optional<std::string> reply;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(to.to_string(), q->method);
      auto it = nodes_.find(to);
      if (it != nodes_.end()) {
        reply = it->second.answer(*q);
        delay = it->second.delay;
      }
    }
    if (!reply) return;
    auto arrive = [socket = socket_, reply = std::move(*reply), to] { socket->handle_datagram(reply, to); };
    if (delay.count() == 0) return boost::asio::post(ctx_, std::move(arrive));
    auto timer = std::make_shared<boost::asio::steady_timer>(ctx_, delay);
    timer->async_wait([timer, arrive = std::move(arrive)](boost::system::error_code) { arrive(); });
  }

  boost::asio::io_context& ctx_;
  std::shared_ptr<DhtSocket> socket_;
  mutable std::mutex mutex_;
  std::unordered_map<NetAddress, FakeNode, NetAddressHash> nodes_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// What the crawler's tests run against: a fake network on one io_context, a socket into it, the crawler's
// counters, a configuration and a routing table of the id ff..ff.
struct DhtBed {
  explicit DhtBed(DhtSocket::Options options = FakeNet::fast()) : net(ctx) { socket = net.make_socket(stats, options); }

  boost::asio::io_context ctx;
  FakeNet net;
  DhtConfig config;
  std::shared_ptr<CrawlerStats> stats = std::make_shared<CrawlerStats>();
  std::shared_ptr<DhtSocket> socket;
  std::shared_ptr<SharedRoutingTable> table = std::make_shared<SharedRoutingTable>(id_of(0xff, 0xff));
};

}  // namespace qb::test
