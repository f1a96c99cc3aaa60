#pragma once

#include <concepts>
#include <functional>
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

// Which of an address's two rate-limit allowances a request spends. `main`: searches, the API, health, metrics,
// the preview's inspection and link creation, streams and status polls that find no running torrent, and anything
// else that does work. `reading`: embedded files answered from memory, and range reads and status polls of a
// torrent already running; opening one book takes dozens of those at once, and each open preview window polls its
// status, which must not spend the budget of its searches. Whatever its allowance, a request whose password must be
// checked spends a main token, so password guesses stay as limited as anywhere.
enum class Allowance { main, reading };

// A route's allowance, fixed or decided per request. The decision runs before authentication on every request of
// the route: it must be cheap and never wait.
class AllowanceRule {
 public:
  AllowanceRule(Allowance fixed = Allowance::main) : fixed_(fixed) {}
  template <std::invocable<const Request&> Decide>
  AllowanceRule(Decide decide) : decide_(std::move(decide)) {}

  Allowance operator()(const Request& request) const { return decide_ ? decide_(request) : fixed_; }

 private:
  Allowance fixed_ = Allowance::main;
  std::function<Allowance(const Request&)> decide_;
};

// The one request router of the server: the route table with each route's own layer stack, behind the rate
// limit (outermost) and authentication. Built once; shared by every connection.
class Router {
 public:
  Router(const ServerConfig& server, AppState state);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route of the API or the web client, wrapped in the main stack; `head_check` (see main_stack) refuses
  // requests from their head before they wait for a permit or send a body.
  void add_main(http::verb method, std::string_view pattern, Handler handler, AllowanceRule allowance = {},
                HeadCheck head_check = {});
  // A route of the route group `group`, wrapped in the lighter stack (no request id, no timeout) for responses that
  // stream for as long as the client reads; traced as "<group>_request". Its 405 answer passes that stack too and
  // spends the main allowance.
  void add_light(std::string_view group, http::verb method, std::string_view pattern, Handler handler,
                 AllowanceRule allowance = {});

  // Paths without a route: GET and HEAD reach `handler` in the main stack, other methods 405 (on the main
  // allowance).
  void set_fallback(Handler handler, AllowanceRule allowance = {});

  boost::asio::awaitable<Response> handle(RequestPtr request) const;

  const AppState& state() const { return state_; }

 private:
  // `stack` behind the rate limit (spending the allowance that `allowance` decides) and authentication.
  Handler guarded(Handler stack, AllowanceRule allowance) const;

  AppState state_;
  std::unique_ptr<detail::StackLimits> limits_;
  std::unique_ptr<detail::RouteTable> table_;
};

// The server's router: the API's routes, their 405 replies and the fallback.
std::shared_ptr<Router> build_router(const Config& config, const AppState& state);

// Refuses a client whose bucket of `allowance` is empty with 429 "rate limit exceeded"; else takes a token and
// passes to `next`.
boost::asio::awaitable<Response> rate_limit_middleware(const AppState& state, RequestPtr request, Allowance allowance,
                                                       const Handler& next);

}  // namespace qb::api
