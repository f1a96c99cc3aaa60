#include "dht/dht_socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_address.hpp"
#include "common/async/sleep.hpp"
#include "common/async/spawn.hpp"
#include "common/log.hpp"
#include "common/secure_random.hpp"
#include "dht/pacer.hpp"

namespace qb {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t receive_buffer_bytes = 8192;

std::uint16_t key_of(const TransactionId& tid) { return static_cast<std::uint16_t>((tid[0] << 8) | tid[1]); }

// What a waiting query and the receive task share: the reply is stored under the pending mutex before the entry is
// removed, so whoever removes the entry knows whether a reply came.
struct Slot {
  std::optional<KrpcMessage> reply;
  std::stop_source wake;
};

struct Pending {
  NetAddress to;
  std::shared_ptr<Slot> slot;
};

}  // namespace

struct DhtSocket::Impl {
  Impl(udp::socket s, const Options& o, std::shared_ptr<CrawlerStats> st, DatagramSender sender)
      : socket(std::move(s)),
        v6(socket.is_open() && socket.local_endpoint().address().is_v6()),
        send(std::move(sender)),
        options(o),
        stats(std::move(st)),
        pacer(Pacer::period_for_rate(o.queries_per_second), clock::now()) {}

  udp::socket socket;
  bool v6;
  DatagramSender send;  // set when there is no socket
  Options options;
  std::shared_ptr<CrawlerStats> stats;

  mutable std::mutex pending_mutex;
  std::unordered_map<std::uint16_t, Pending> pending;

  std::mutex handler_mutex;
  std::shared_ptr<const QueryHandler> handler;

  std::mutex pacer_mutex;
  Pacer pacer;

  std::stop_source closed;  // requested by close(): every waiting query gives up

  // Removes the entry when it is still this query's; answers the reply if one was delivered first.
  std::optional<KrpcMessage> settle(std::uint16_t key, const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(pending_mutex);
    if (slot->reply) {
      std::optional<KrpcMessage> reply = std::move(slot->reply);
      slot->reply.reset();
      return reply;
    }
    auto it = pending.find(key);
    if (it != pending.end() && it->second.slot == slot) pending.erase(it);
    return std::nullopt;
  }
};

DhtSocket::DhtSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DhtSocket::~DhtSocket() = default;

Result<std::shared_ptr<DhtSocket>> DhtSocket::bind(const asio::any_io_executor& executor, const NetAddress& local,
                                                   const Options& options, std::shared_ptr<CrawlerStats> stats) {
  boost::system::error_code ec;
  udp::endpoint endpoint{to_asio_address(local.ip), local.port};
  udp::socket socket(executor);
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) return Error::os(ec.value()).context("could not bind DHT UDP socket");
  auto impl = std::make_unique<Impl>(std::move(socket), options, std::move(stats), nullptr);
  return std::shared_ptr<DhtSocket>(new DhtSocket(std::move(impl)));
}

std::shared_ptr<DhtSocket> DhtSocket::with_sender(const asio::any_io_executor& executor, const Options& options,
                                                  std::shared_ptr<CrawlerStats> stats, DatagramSender send) {
  auto impl = std::make_unique<Impl>(udp::socket(executor), options, std::move(stats), std::move(send));
  return std::shared_ptr<DhtSocket>(new DhtSocket(std::move(impl)));
}

void DhtSocket::set_query_handler(std::shared_ptr<const QueryHandler> handler) {
  std::shared_ptr<const QueryHandler> previous;
  std::lock_guard lock(impl_->handler_mutex);
  previous = std::exchange(impl_->handler, std::move(handler));
}

Result<NetAddress> DhtSocket::local_address() const {
  boost::system::error_code ec;
  if (!impl_->socket.is_open()) return Error::os(EBADF);
  auto endpoint = impl_->socket.local_endpoint(ec);
  if (ec) return Error::os(ec.value());
  return from_udp(endpoint);
}

std::size_t DhtSocket::pending_count() const {
  std::lock_guard lock(impl_->pending_mutex);
  return impl_->pending.size();
}

void DhtSocket::close() {
  impl_->closed.request_stop();
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

bool DhtSocket::send_datagram(std::string_view bytes, const NetAddress& to, int& error) const {
  if (impl_->send) return impl_->send(bytes, to, error);
  if (to.ip.v6 && !impl_->v6) {
    error = EAFNOSUPPORT;
    return false;
  }
  udp::endpoint endpoint = to_udp(to, impl_->v6);
  // A plain sendto: one datagram, safe beside the receive task on any thread, never blocking the caller.
  ssize_t n = ::sendto(impl_->socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  if (n >= 0) return true;
  error = errno;
  return false;
}

void DhtSocket::spawn_receive_loop() {
  async::spawn_logged(impl_->socket.get_executor(), run_receive_loop(shared_from_this()), log::dht, "DHT receive loop");
}

asio::awaitable<void> DhtSocket::run_receive_loop(std::shared_ptr<DhtSocket> self) {
  std::vector<char> buffer(receive_buffer_bytes);
  udp::endpoint from;
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await self->impl_->socket.async_receive_from(asio::buffer(buffer), from,
                                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closed: the loop is over. Anything else (an ICMP error surfacing, a truncation) concerns one datagram.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !self->impl_->socket.is_open())
        co_return;
      continue;
    }
    self->handle_datagram({buffer.data(), n}, from_udp(from));
  }
}

void DhtSocket::handle_datagram(std::string_view bytes, const NetAddress& source) {
  auto decoded = decode_krpc(bytes);
  if (!decoded) return;
  KrpcMessage& message = *decoded;
  if (message.kind == KrpcMessage::Kind::query) {
    std::shared_ptr<const QueryHandler> handler;
    {
      std::lock_guard lock(impl_->handler_mutex);
      handler = impl_->handler;
    }
    if (!handler) return;
    int ignored = 0;
    if (auto reply = (*handler)(message, source)) send_datagram(*reply, source, ignored);
    return;
  }
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(impl_->pending_mutex);
    auto it = impl_->pending.find(key_of(message.tid));
    // Unknown ids (late, repeated or forged) and replies from another address than the one asked are dropped; the
    // query keeps waiting for its real reply.
    if (it == impl_->pending.end() || !(it->second.to == source)) return;
    slot = std::move(it->second.slot);
    slot->reply = std::move(message);
    impl_->pending.erase(it);
  }
  CrawlerStats::add(impl_->stats->dht_responses);
  slot->wake.request_stop();
}

asio::awaitable<Result<KrpcMessage>> DhtSocket::send_query(NetAddress to, QueryEncoder encode, std::stop_token stop) {
  auto self = shared_from_this();
  Impl& impl = *impl_;
  // The caller's stop and the socket's closing both cancel the query, wherever it waits.
  std::stop_source cancel;
  auto cancel_query = [cancel]() mutable { cancel.request_stop(); };
  std::stop_callback on_stop(stop, cancel_query);
  std::stop_callback on_close(impl.closed.get_token(), cancel_query);
  clock::time_point slot_time;
  {
    std::lock_guard lock(impl.pacer_mutex);
    slot_time = impl.pacer.reserve(clock::now());
  }
  // Results of co_await are named before they are tested: g++ 12 miscompiles some co_await conditions.
  if (slot_time > clock::now()) {
    bool slept = co_await async::sleep_until(slot_time, cancel.get_token());
    if (!slept) co_return Error("DHT query cancelled");
  } else if (cancel.stop_requested()) {
    co_return Error("DHT query cancelled");
  }
  CrawlerStats::add(impl.stats->dht_queries);

  auto slot = std::make_shared<Slot>();
  TransactionId tid;
  {
    std::lock_guard lock(impl.pending_mutex);
    if (impl.pending.size() >= impl.options.max_pending) co_return Error("too many in-flight DHT queries");
    do {
      tid = secure_random_array<2>();
    } while (impl.pending.count(key_of(tid)));
    impl.pending.emplace(key_of(tid), Pending{to, slot});
  }
  const std::uint16_t key = key_of(tid);
  // However this coroutine ends, even destroyed while suspended, its entry does not outlive it.
  struct Guard {
    Impl& impl;
    std::uint16_t key;
    std::shared_ptr<Slot> slot;
    ~Guard() { impl.settle(key, slot); }
  } guard{impl, key, slot};

  int error = 0;
  if (!send_datagram(encode(tid), to, error)) co_return Error::os(error);

  auto deadline = clock::now() + impl.options.query_timeout;
  std::stop_callback forward(cancel.get_token(), [slot] { slot->wake.request_stop(); });
  co_await async::sleep_until(deadline, slot->wake.get_token());
  if (auto reply = impl.settle(key, slot)) co_return std::move(*reply);
  if (cancel.stop_requested()) co_return Error("DHT query cancelled");
  CrawlerStats::add(impl.stats->dht_timeouts);
  co_return Error("DHT query timed out");
}

}  // namespace qb
