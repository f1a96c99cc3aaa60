#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/http.hpp"

namespace boost::beast::test {
class stream;
}

namespace qb::api::detail {

// Deadlines and size caps of every connection, so that a slow or hostile client cannot hold the server.
struct ConnectionLimits {
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);    // to the next request's first byte
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);  // from there to the end of its head
  // To read the body, where the route's stack has no timeout of its own (Request::body_read_timed).
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  // A body's own deadline, whatever the route's timeout: `body_grace` from the start of its read, plus one second
  // for every `body_min_rate` bytes received. A client trickling a byte now and then is cut off (408) after about
  // the grace, while a slow link's upload goes on: at 250 bytes a second it has 20 s (5,000 bytes, more than an
  // ingest with a long magnet needs), and any rate from 500 bytes a second up never meets this deadline (the route's
  // timeout still bounds the whole request).
  std::chrono::steady_clock::duration body_grace = std::chrono::seconds(10);
  std::uint64_t body_min_rate = 500;
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);  // for each write of the response
  // Streamed bodies with a Content-Length (preview streams): how long a client may take no bytes at all.
  std::chrono::steady_clock::duration body_stall_timeout = std::chrono::seconds(60);
  // How long a handler, or a streamed body waiting for its next piece, may still run once the client has ended its
  // stream: that client may still be reading, or may have closed without a reset, which no read shows.
  std::chrono::steady_clock::duration wait_after_client_end = std::chrono::seconds(10);
  std::uint32_t header_limit = 16 * 1024;
  std::uint64_t body_limit = 65536;
  // A chunked body's size line with its extensions, or its trailer section, like a header line: past this the
  // read ends with "chunk line too long".
  std::uint32_t chunk_line_limit = 4 * 1024;
  // What a chunked body's framing (size lines, extensions, trailers) may add to the body limit.
  std::uint64_t framing_allowance = 16 * 1024;
  // A connection that ends with bytes of its client unread waits this long, and takes in at most this much more,
  // so that its reply is not lost to a reset (see Connection::linger).
  std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(2);
  std::uint64_t linger_bytes = 64 * 1024;
};

class ConnectionRegistry;

// An HTTP/1.1 server on one listener: one coroutine per connection, each on its own strand, keep-alive,
// one request at a time. Requests whose client goes away while they are handled are abandoned.
class HttpServer {
 public:
  // `acceptor` is open and listening; `handler` answers every request.
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, Handler handler, ConnectionLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves until `shutdown` is requested; then stops accepting, closes idle connections, lets the others
  // finish their current request (and answer one whose bytes had already arrived), and completes once every
  // connection has ended. When accepting fails for want of descriptors, the connections that have waited longest
  // (for a whole request, idle or partway through a head; for a request's body; for a route permit; or lingering
  // after a reply) are closed to make room.
  boost::asio::awaitable<void> run(std::stop_token shutdown);

  // Abandons every request in flight and closes every connection; completes once all are closed.
  boost::asio::awaitable<void> close_all();

  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  // Whether a client waits to be accepted.
  bool connection_pending();

  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  ConnectionLimits limits_;
  std::shared_ptr<ConnectionRegistry> registry_;
};

// Serves the requests that arrive on `stream` as the server serves a TCP client, until the connection ends (and
// closes the stream): the seam through which tests fail each read and write of an exchange. The stream has no
// clock, so the deadlines of `limits` do not apply. `stream` must outlive the returned task.
boost::asio::awaitable<void> serve_test_stream(boost::beast::test::stream& stream, Handler handler,
                                               ConnectionLimits limits);

}  // namespace qb::api::detail
