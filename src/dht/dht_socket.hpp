#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/crawler_stats.hpp"
#include "common/net_address.hpp"
#include "common/result.hpp"
#include "dht/krpc.hpp"

namespace qb {

// Answers an incoming query from `source`: the encoded reply, or nothing.
using QueryHandler = std::function<std::optional<std::string>(const KrpcMessage& query, const NetAddress& source)>;
// Turns the transaction id chosen by send_query into the query's datagram.
using QueryEncoder = std::function<std::string(const TransactionId& tid)>;
// Hands one datagram to the network; false with an errno value when it could not be sent.
using DatagramSender = std::function<bool(std::string_view bytes, const NetAddress& to, int& error)>;

// The crawler's KRPC endpoint on one UDP socket (BEP 5): a receive task hands incoming queries to the installed
// handler and replies to their senders, and hands responses and errors to the waiting send_query with the same
// transaction id and source. Outgoing queries are paced, numbered, bounded in number and timed out.
// Shared by reference counting; all members are safe to call from any thread.
class DhtSocket : public std::enable_shared_from_this<DhtSocket> {
 public:
  using clock = std::chrono::steady_clock;

  struct Options {
    clock::duration query_timeout = std::chrono::seconds(4);
    double queries_per_second = 200;
    std::size_t max_pending = 65536;  // queries waiting for replies at once
  };

  // Binds a UDP socket to `local`; the system error comes back with the context "could not bind DHT UDP socket".
  static Result<std::shared_ptr<DhtSocket>> bind(const boost::asio::any_io_executor& executor, const NetAddress& local,
                                                 const Options& options, std::shared_ptr<CrawlerStats> stats);
  // The same endpoint without a socket: datagrams leave through `send`, and arrive through handle_datagram. For
  // tests and benchmarks that play the network themselves.
  static std::shared_ptr<DhtSocket> with_sender(const boost::asio::any_io_executor& executor, const Options& options,
                                                std::shared_ptr<CrawlerStats> stats, DatagramSender send);
  ~DhtSocket();
  DhtSocket(const DhtSocket&) = delete;
  DhtSocket& operator=(const DhtSocket&) = delete;

  void set_query_handler(std::shared_ptr<const QueryHandler> handler);

  // Starts the receive task, detached; it holds its own reference and ends only when the socket is closed.
  void spawn_receive_loop();

  // Sends one query to `to` and waits for its reply: a response or a KRPC error message. Fails with "too many
  // in-flight DHT queries", the socket's send error, a timeout, or a cancellation through `stop`.
  boost::asio::awaitable<Result<KrpcMessage>> send_query(NetAddress to, QueryEncoder encode, std::stop_token stop = {});

  Result<NetAddress> local_address() const;
  std::size_t pending_count() const;

  // One received datagram, as the receive task handles it.
  void handle_datagram(std::string_view bytes, const NetAddress& source);

  // Closes the socket, which ends the receive task, and cancels every waiting query.
  void close();

 private:
  struct Impl;
  DhtSocket(std::unique_ptr<Impl> impl);
  static boost::asio::awaitable<void> run_receive_loop(std::shared_ptr<DhtSocket> self);
  bool send_datagram(std::string_view bytes, const NetAddress& to, int& error) const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace qb
