/*
 * Plays the remote side of BitTorrent's metadata exchange: handshake, extension handshake, then an
 * answer to each piece request out of a given string. A FakePeer is live once constructed: it
 * listens, and its own thread runs an io_context with the accept loop and one session coroutine
 * per connection. The script decides where a session leaves the regular path. The test's thread
 * shares only the fixed port and an atomic counter with it, and the destructor stops the context
 * before joining the thread.
 */
#pragma once

// Scripted peers on 127.0.0.1 for the fetcher's tests: each listens on its own port, counts its connections
// and behaves as told.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/bencode.hpp"
#include "common/net_address.hpp"
#include "metadata/wire_fixture.hpp"

namespace qb::testing {

enum class PeerScript {
  serve,             // a well-behaved seeder of `metadata`
  stall,             // accepts, then says nothing
  stall_mid_piece,   // both handshakes, then half of the first piece and silence
  reject,            // both handshakes, then rejects every piece
  no_extension_bit,  // a handshake without the extension protocol
  garbage,           // the handshake, then bytes that frame nothing sensible
  oversize,          // announces a metadata_size above any limit
  close_at_once,     // reads the handshake and closes without a reply
};

class FakePeer {
 public:
  FakePeer(PeerScript script, InfoHash hash, std::string metadata)
      : script_(script), hash_(hash), metadata_(std::move(metadata)), acceptor_(io_) {
    using boost::asio::ip::tcp;
    // Port 0 lets the system pick a free port, so peers and parallel test runs don't collide. The
    // number is known only after bind and is read back below.
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The loop is queued before the thread starts, since run() returns at once when the context
    // has no work. Clients may connect even earlier: the socket is already listening and the
    // system queues them.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakePeer() {
    // The accept loop has no end of its own, so join() would block forever without the stop.
    io_.stop();
    thread_.join();
  }

  NetAddress address() const { return NetAddress{*IpAddress::parse("127.0.0.1"), port_}; }
  int connections() const { return connections_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      // Counted on acceptance, before any byte is read, so that silent peers count too.
      ++connections_;
      boost::asio::co_spawn(io_, session(std::move(s)), boost::asio::detached);
    }
  }

  // Takes the bytes by value: the coroutine's frame then owns the buffer for as long as the write
  // is suspended. The socket stays in the session, which awaits this call.
  boost::asio::awaitable<void> write(tcp::socket& s, std::string bytes) {
    co_await boost::asio::async_write(s, boost::asio::buffer(bytes), boost::asio::use_awaitable);
  }

  // Returns exactly `n` bytes or throws, for instance when the client hangs up; session() catches
  // that.
  boost::asio::awaitable<std::string> read_exact(tcp::socket& s, std::size_t n) {
    std::string b(n, '\0');
    co_await boost::asio::async_read(s, boost::asio::buffer(b), boost::asio::use_awaitable);
    co_return b;
  }

  // Keeps the connection open and silent. The socket lives in the awaiting session, so it closes
  // when the 30 seconds are over, or earlier with the peer itself.
  boost::asio::awaitable<void> hold(tcp::socket& s) {
    boost::asio::steady_timer t(io_, std::chrono::seconds(30));
    co_await t.async_wait(boost::asio::use_awaitable);
    (void)s;
  }

  boost::asio::awaitable<void> session(tcp::socket s) {
    // Any exception, such as a client that disconnects, simply ends the session. Leaving it
    // destroys the socket and so closes the connection.
    try {
      if (script_ == PeerScript::stall) co_return co_await hold(s);
      // A BitTorrent handshake has a fixed size: 1 + 19 + 8 + 20 + 20 = 68 bytes.
      co_await read_exact(s, 68);
      if (script_ == PeerScript::close_at_once) co_return;
      if (script_ == PeerScript::no_extension_bit) {
        co_await write(s, peer_handshake(hash_, 0));
        co_return co_await hold(s);
      }
      co_await write(s, peer_handshake(hash_));
      if (script_ == PeerScript::garbage) {
        // The prefix announces 256 bytes, and 33 + 300 = 333 follow, so the first frame is
        // complete but meaningless. The remaining 77 bytes then read as a next length of
        // 0x14141414, over 300 million.
        co_await write(s, be32(256) + "garbage that is no message at all" + std::string(300, '\x14'));
        co_return co_await hold(s);
      }
      std::int64_t size =
          script_ == PeerScript::oversize ? std::int64_t{1} << 40 : static_cast<std::int64_t>(metadata_.size());
      // Announces 2 as the id under which this peer takes metadata messages, hence the check for
      // body[1] == 2 below.
      co_await write(s, extended(0, ext_handshake_payload(2, size)));
      while (true) {
        std::string head = co_await read_exact(s, 4);
        // The length is big-endian: bytes 0, 0, 1, 0 give 256. The casts to unsigned char keep a
        // byte such as 0xff from being sign-extended into the higher bits.
        std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(head[0])) << 24) |
                          (std::uint32_t(static_cast<unsigned char>(head[1])) << 16) |
                          (std::uint32_t(static_cast<unsigned char>(head[2])) << 8) |
                          std::uint32_t(static_cast<unsigned char>(head[3]));
        // A length of zero is a keep-alive and has no body.
        if (n == 0) continue;
        std::string body = co_await read_exact(s, n);
        // Passes over everything but metadata requests, including the client's own extension
        // handshake, whose id is 0. Replies therefore use the fixed id 1, whatever the client
        // announced.
        if (body.size() < 2 || body[0] != 20 || body[1] != 2) continue;
        auto request = bencode::decode_prefix(std::string_view(body).substr(2), bencode::Limits{});
        if (!request) co_return;
        std::int64_t piece = request->value.find_int("piece").value_or(-1);
        if (script_ == PeerScript::reject) {
          co_await write(s, extended(1, piece_payload(2, piece)));
          continue;
        }
        // substr shortens the last piece: of 20000 bytes, piece 0 gets 16384 and piece 1 gets
        // 3616. A start beyond the end throws, which ends the session.
        std::string data = metadata_.substr(static_cast<std::size_t>(piece) * 16384, 16384);
        if (script_ == PeerScript::stall_mid_piece) {
          std::string message = extended(1, piece_payload(1, piece, data));
          co_await write(s, message.substr(0, message.size() / 2));
          co_return co_await hold(s);
        }
        co_await write(s, extended(1, piece_payload(1, piece, data)));
      }
    } catch (const std::exception&) {
    }
  }

  PeerScript script_;
  InfoHash hash_;
  std::string metadata_;
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
inline NetAddress closed_port() {
  // Binding to port 0 yields a number that was free, and closing the acceptor gives it up again,
  // so a connection attempt finds no listener.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = a.local_endpoint().port();
  a.close();
  return NetAddress{*IpAddress::parse("127.0.0.1"), port};
}

}  // namespace qb::testing
