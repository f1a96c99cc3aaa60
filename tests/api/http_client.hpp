#pragma once

// A small blocking HTTP client for tests against a server on loopback.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace qb::test {

namespace http = boost::beast::http;
using HttpReply = http::response<http::string_body>;

class TestClient {
 public:
  // `from`: the loopback address the connection comes from (the server tells clients apart by address).
  explicit TestClient(std::uint16_t port, const std::string& from = "127.0.0.1") : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address(from), 0});
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    local_port_ = socket_.local_endpoint().port();
    remote_port_ = port;
    timeval tv{10, 0};  // a test never waits forever on a silent server
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  HttpReply send(http::request<http::string_body> request) {
    request.prepare_payload();
    http::write(socket_, request);
    return read_reply(request.method() == http::verb::head);
  }

  HttpReply get(const std::string& target, std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    return send(make(http::verb::get, target, headers));
  }

  static http::request<http::string_body> make(http::verb method, const std::string& target,
                                               std::initializer_list<std::pair<std::string, std::string>> headers = {},
                                               std::string body = {}) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = std::move(body);
    return request;
  }

  void write_raw(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  HttpReply read_reply(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // True when the server has closed the connection (reads end of stream).
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    if (buffer_.size() > 0) return false;
    socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // Ends the client's sending half only: the server reads the end of the stream, the client may still read.
  void half_close() { ::shutdown(socket_.native_handle(), SHUT_WR); }

  // Closes with a reset instead of the end of the stream, as a client that went away abruptly.
  void reset() {
    linger no_linger{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    close();
  }

  // Waits (bounded) until the server side of this connection has read every byte sent so far: its receive queue
  // in /proc/net/tcp is empty. Loopback delivers a write at once, so the bytes are then in the server's hands.
  bool wait_until_server_read_all(std::chrono::seconds limit = std::chrono::seconds(10)) {
    return wait_for_server_side([](auto side) { return side && side->rx_queue == 0; }, limit);
  }

  // Waits (bounded) until the end of this client's stream has reached the server's side: it is no longer
  // established (CLOSE_WAIT, or closed already).
  bool wait_until_server_saw_end(std::chrono::seconds limit = std::chrono::seconds(10)) {
    return wait_for_server_side([](auto side) { return !side || side->state != 0x01; }, limit);
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  struct ServerSide {
    unsigned state = 0;  // as in /proc/net/tcp: 0x01 established, 0x08 close-wait
    unsigned long rx_queue = 0;
  };

  // The server's end of this connection in /proc/net/tcp, or none when it is not there.
  std::optional<ServerSide> server_side() {
    char server_end[32], client_end[32];
    std::snprintf(server_end, sizeof server_end, "0100007F:%04X", static_cast<unsigned>(remote_port_));
    std::snprintf(client_end, sizeof client_end, "0100007F:%04X", static_cast<unsigned>(local_port_));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
      char local_address[64], remote_address[64];
      ServerSide side;
      unsigned long tx_queue = 0;
      if (std::sscanf(line.c_str(), " %*u: %63s %63s %x %lx:%lx", local_address, remote_address, &side.state, &tx_queue,
                      &side.rx_queue) == 5 &&
          std::string(local_address) == server_end && std::string(remote_address) == client_end)
        return side;
    }
    return std::nullopt;
  }

  template <class Holds>
  bool wait_for_server_side(Holds holds, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds(server_side())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::uint16_t local_port_ = 0;
  std::uint16_t remote_port_ = 0;
};

inline HttpReply fetch(std::uint16_t port, const std::string& target,
                       std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  TestClient client(port);
  return client.get(target, headers);
}

// The value of a reply's header, or "(absent)".
inline std::string header(const HttpReply& r, std::string_view name) {
  auto it = r.find(boost::beast::string_view(name.data(), name.size()));
  return it == r.end() ? std::string("(absent)") : std::string(it->value());
}

}  // namespace qb::test
