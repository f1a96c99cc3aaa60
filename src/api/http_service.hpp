#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/router.hpp"
#include "common/net_address.hpp"
#include "common/result.hpp"
#include "config/config.hpp"

namespace qb::api {

namespace detail {
class HttpServer;
}

// The HTTP layer of `serve`: one listener answering with the router it was handed. The composition root builds
// the state and the router (and adds the routes of the parts it runs) and decides when the service stops.
class HttpService {
 public:
  // Binds and listens on `server.bind` with the connection limits of `server`.
  // Error: "failed to bind HTTP server to <address>" with the system error beneath.
  static Result<std::shared_ptr<HttpService>> bind(const boost::asio::any_io_executor& executor,
                                                   const ServerConfig& server, std::shared_ptr<const Router> router);

  explicit HttpService(std::shared_ptr<detail::HttpServer> server);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // The bound port (the chosen one when the configuration asked for port 0).
  std::uint16_t port() const;

  // Serves until `shutdown` is requested; then stops accepting, closes idle connections, lets the others finish
  // their current request, and completes once every connection has ended.
  boost::asio::awaitable<void> run(std::stop_token shutdown);

  // Abandons every request in flight and closes every connection; completes once all are closed.
  boost::asio::awaitable<void> close_all();

 private:
  std::shared_ptr<detail::HttpServer> server_;
};

}  // namespace qb::api
