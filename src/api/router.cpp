/*
 * Builds the server's routes and carries a request from its path to a handler. build_router
 * registers the routes on a Router, whose guarded() puts the shared admission steps in front of
 * each route's own stack; handle() then looks up the endpoint and runs it. For a request that goes
 * through, control passes from admit to rate_limit_middleware, then auth_middleware, then the
 * stack. Registration must be finished before serving starts, since connections share the table
 * and nothing here locks it.
 */
#include "api/router.hpp"

#include "api/api_error.hpp"
#include "api/auth_middleware.hpp"
#include "api/detail/layers.hpp"
#include "api/detail/route_table.hpp"
#include "api/handlers.hpp"
#include "api/ingest_handler.hpp"
#include "api/web_client.hpp"
#include "common/assert.hpp"
#include "common/rate_limiter.hpp"

namespace qb::api {

namespace asio = boost::asio;

namespace {

// The closure holds its own copy of the state and the handler takes it by value, so the coroutine
// does not depend on the caller's object.
Handler bind_state(asio::awaitable<Response> (*handler)(AppState, RequestPtr), const AppState& state) {
  return [handler, state](RequestPtr request) { return handler(state, std::move(request)); };
}

Handler method_not_allowed(std::string allow) {
  // A coroutine lambda reads `allow` from the closure, not from its own frame, so the handler must
  // outlive the awaitable it returned.
  return [allow = std::move(allow)](RequestPtr) -> asio::awaitable<Response> {
    Response response;
    response.message.result(http::status::method_not_allowed);
    response.message.set(http::field::allow, to_beast(allow));
    co_return response;
  };
}

// The rate limit, then authentication, then the route's stack.
asio::awaitable<Response> admit(const AppState& state, RequestPtr request, const AllowanceRule& rule,
                                const Handler& stack) {
  // Decided once and captured by value, so the bucket charged and the choice to pay for a password
  // check agree.
  const Allowance allowance = rule(*request);
  Handler authenticated = [&state, &stack, allowance](RequestPtr r) -> asio::awaitable<Response> {
    // A password check costs a main token, paid before it waits, so that one address holds at most its main
    // allowance of checks however they end. A main request has paid already at the rate limit.
    std::function<bool()> pay;
    if (allowance == Allowance::reading) {
      // The peer is copied because r is moved away in the call below. A reading request that pays
      // for a password check thus costs one token from each bucket.
      pay = [&state, peer = r->peer] { return state.rate_limiter->check(peer, state.now()); };
    }
    co_return co_await auth_middleware(state, std::move(r), stack, pay);
  };
  // Awaited here and not just returned: `authenticated` is passed by reference and must stay in
  // this frame until the reply is ready.
  co_return co_await rate_limit_middleware(state, std::move(request), allowance, authenticated);
}

}  // namespace

Router::Router(const ServerConfig& server, AppState state)
    : state_(std::move(state)),
      limits_(std::make_unique<detail::StackLimits>(detail::StackLimits{
          server.max_body_bytes, std::chrono::seconds(server.request_timeout_seconds), server.max_concurrency})),
      table_(std::make_unique<detail::RouteTable>()) {
  // Later code dereferences both limiters with no null check.
  QB_ASSERT(state_.rate_limiter && state_.reading_limiter);
  table_->set_method_not_allowed([this](std::string allow) {
    return guarded(detail::main_stack(method_not_allowed(std::move(allow)), *limits_), Allowance::main);
  });
}

// Defined here because unique_ptr needs the complete StackLimits and RouteTable, which the header
// only declares.
Router::~Router() = default;

// The handler keeps a raw pointer to the router and lends admit references to its own captures, so
// both must outlive each request they serve.
Handler Router::guarded(Handler stack, AllowanceRule allowance) const {
  return [this, stack = std::move(stack), allowance = std::move(allowance)](RequestPtr request) {
    return admit(state_, std::move(request), allowance, stack);
  };
}

void Router::add_main(http::verb method, std::string_view pattern, Handler handler, AllowanceRule allowance,
                      HeadCheck head_check) {
  table_->add(method, pattern,
              guarded(detail::main_stack(std::move(handler), *limits_, std::move(head_check)), std::move(allowance)));
}

void Router::add_light(std::string_view group, http::verb method, std::string_view pattern, Handler handler,
                       AllowanceRule allowance) {
  std::string span = std::string(group) + "_request";
  // Its 405 answer passes the group's stack too: no request id.
  auto not_allowed = [this, span](std::string allow) {
    return guarded(detail::light_stack(method_not_allowed(std::move(allow)), *limits_, span), Allowance::main);
  };
  // The extra argument gives the pattern its own 405 handler; add_main passes none and relies on
  // the one set in the constructor.
  table_->add(method, pattern, guarded(detail::light_stack(std::move(handler), *limits_, span), std::move(allowance)),
              std::move(not_allowed));
}

void Router::set_fallback(Handler handler, AllowanceRule allowance) {
  table_->set_fallback(guarded(detail::main_stack(std::move(handler), *limits_), std::move(allowance)),
                       guarded(detail::main_stack(method_not_allowed("GET,HEAD"), *limits_), Allowance::main));
}

asio::awaitable<Response> Router::handle(RequestPtr request) const {
  auto match = table_->match(request->message.method(), request->path);
  // Handlers read their path parameters from the request, so these are stored before the endpoint
  // runs.
  request->params = std::move(match.params);
  co_return co_await (*match.endpoint)(std::move(request));
}

asio::awaitable<Response> rate_limit_middleware(const AppState& state, RequestPtr request, Allowance allowance,
                                                const Handler& next) {
  const auto now = state.now();
  const auto& limiter = allowance == Allowance::main ? state.rate_limiter : state.reading_limiter;
  // A refusal returns before `next`, so a client over its limit costs no password check and no
  // route permit.
  if (!limiter->check(request->peer, now)) co_return error_response(rate_limit_exceeded());
  co_return co_await next(std::move(request));
}

std::shared_ptr<Router> build_router(const Config& config, const AppState& state) {
  auto router = std::make_shared<Router>(config.server, state);
  using http::verb;
  constexpr auto file = Allowance::reading;
  // The browser client's own paths are separate routes sharing the page; its script reads the path.
  router->add_main(verb::get, "/", bind_state(index_page_handler, state), file);
  router->add_main(verb::get, "/assets/app.css", bind_state(app_css_handler, state), file);
  router->add_main(verb::get, "/assets/app.js", bind_state(app_js_handler, state), file);
  router->add_main(verb::get, "/search", bind_state(index_page_handler, state), file);
  router->add_main(verb::get, "/recent", bind_state(index_page_handler, state), file);
  router->add_main(verb::get, "/top", bind_state(index_page_handler, state), file);
  router->add_main(verb::get, "/browse/{*path}", bind_state(index_page_handler, state), file);
  router->add_main(verb::get, "/torrent/{*path}", bind_state(index_page_handler, state), file);
  router->add_main(verb::get, "/healthz", bind_state(healthz_handler, state));
  router->add_main(verb::get, "/metrics", bind_state(metrics_handler, state));
  router->add_main(verb::get, "/api/v1/crawler/stats", bind_state(crawler_stats_handler, state));
  router->add_main(verb::get, "/api/v1/stats", bind_state(database_stats_handler, state));
  router->add_main(verb::get, "/api/v1/search/stats", bind_state(search_stats_handler, state));
  router->add_main(verb::get, "/api/v1/search", bind_state(search_handler, state));
  router->add_main(verb::get, "/api/v1/torrents/{info_hash}", bind_state(torrent_handler, state));
  // The one route that takes a body; it reads it under the route's permit and timeout, and only once the token
  // in the head has passed, so that no one without it can hold a permit or a connection with a slow body.
  router->add_main(verb::post, "/api/v1/ingest", detail::read_body_layer(bind_state(ingest_handler, state)),
                   Allowance::main, ingest_head_check(state));
  // A GET for an unknown path such as /foo gets the index page, while POST /foo gets 405 with
  // `GET,HEAD`.
  router->set_fallback(bind_state(index_page_handler, state), file);
  return router;
}

}  // namespace qb::api
