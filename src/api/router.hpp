#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.hpp"
#include "api/http.hpp"
#include "config/config.hpp"

namespace qb::api {

namespace detail {
class RouteTable;
struct StackLimits;
}  // namespace detail

// How a route draws on the rate limit. Every request takes a token before authentication. An embedded file
// answered from memory (the web client's page and assets, the preview page and logo, the reader files) gives
// its token back once authentication has let it through: opening one book loads a dozen or more such files,
// which must not spend the budget of its searches and streams. An empty bucket still refuses them, and a
// request that authentication refuses keeps its token spent, so password guesses stay limited.
enum class Tokens { kept, given_back };

// The one request router of the server: the route table with each route's own layer stack, behind the rate
// limit (outermost) and authentication. Built once; shared by every connection.
class Router {
 public:
  Router(const ServerConfig& server, AppState state);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route of the API or the web client, wrapped in the main stack.
  void add_main(http::verb method, std::string_view pattern, Handler handler, Tokens tokens = Tokens::kept);
  // A route of the media preview, wrapped in the preview stack.
  void add_preview(http::verb method, std::string_view pattern, Handler handler, Tokens tokens = Tokens::kept);

  // Paths without a route: GET and HEAD reach `handler` in the main stack, other methods 405.
  void set_fallback(Handler handler, Tokens tokens = Tokens::kept);

  boost::asio::awaitable<Response> handle(RequestPtr request) const;

  const AppState& state() const { return state_; }

 private:
  // `endpoint` itself, or with `given_back` a step before it that returns the request's token.
  Handler with_tokens(Handler endpoint, Tokens tokens) const;

  AppState state_;
  std::unique_ptr<detail::StackLimits> limits_;
  std::unique_ptr<detail::RouteTable> table_;
};

// The server's router: the API's routes, their 405 replies and the fallback.
std::shared_ptr<Router> build_router(const Config& config, const AppState& state);

// Refuses a client whose token bucket is empty with 429 "rate limit exceeded"; else passes to `next`.
boost::asio::awaitable<Response> rate_limit_middleware(const AppState& state, RequestPtr request, const Handler& next);

}  // namespace qb::api
