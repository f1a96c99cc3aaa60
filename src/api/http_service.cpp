/*
 * Opens a TCP listener on the configured address and joins it to the router through
 * detail::HttpServer, which does the connection work. HttpService::bind is the entry point and
 * yields a service whose socket is already listening; run then serves on it, and close_all and
 * port go to the same server object.
 */
#include "api/http_service.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "api/detail/http_server.hpp"
#include "common/asio_address.hpp"

namespace qb::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const NetAddress& address) {
  boost::system::error_code ec;
  tcp::endpoint endpoint = to_tcp(address);
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  // Set before bind, where it takes effect; each step runs only while ec is clear, so the first
  // failure is the one reported.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::os(ec.value()).context("failed to bind HTTP server to " + address.to_string());
  return acceptor;
}

}  // namespace

Result<std::shared_ptr<HttpService>> HttpService::bind(const asio::any_io_executor& executor,
                                                       const ServerConfig& server,
                                                       std::shared_ptr<const Router> router) {
  auto acceptor = QB_TRY(bind_listener(executor, server.bind));
  detail::ConnectionLimits limits;
  limits.body_limit = server.max_body_bytes;
  // The handler's copy of the router pointer keeps the routes alive as long as the server can call
  // it.
  auto http = std::make_shared<detail::HttpServer>(
      std::move(acceptor), [router](RequestPtr request) { return router->handle(std::move(request)); }, limits);
  return std::make_shared<HttpService>(std::move(http));
}

HttpService::HttpService(std::shared_ptr<detail::HttpServer> server) : server_(std::move(server)) {}

HttpService::~HttpService() = default;

std::uint16_t HttpService::port() const { return server_->local_endpoint().port(); }

asio::awaitable<void> HttpService::run(std::stop_token shutdown) { return server_->run(std::move(shutdown)); }

asio::awaitable<void> HttpService::close_all() { return server_->close_all(); }

}  // namespace qb::api
