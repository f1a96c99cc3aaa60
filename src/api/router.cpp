#include "api/router.hpp"

#include "api/api_error.hpp"
#include "api/auth_middleware.hpp"
#include "api/detail/layers.hpp"
#include "api/detail/route_table.hpp"
#include "api/handlers.hpp"
#include "api/ingest_handler.hpp"
#include "api/web_client.hpp"
#include "common/rate_limiter.hpp"

namespace qb::api {

namespace asio = boost::asio;

namespace {

Handler bind(asio::awaitable<Response> (*handler)(AppState, RequestPtr), const AppState& state) {
  return [handler, state](RequestPtr request) { return handler(state, std::move(request)); };
}

Handler method_not_allowed(std::string allow) {
  return [allow = std::move(allow)](RequestPtr) -> asio::awaitable<Response> {
    Response response;
    response.message.result(http::status::method_not_allowed);
    response.message.set(http::field::allow, to_beast(allow));
    co_return response;
  };
}

}  // namespace

Router::Router(const ServerConfig& server, AppState state)
    : state_(std::move(state)),
      limits_(std::make_unique<detail::StackLimits>(detail::StackLimits{
          server.max_body_bytes, std::chrono::seconds(server.request_timeout_seconds), server.max_concurrency})),
      table_(std::make_unique<detail::RouteTable>()) {
  auto limits = *limits_;
  table_->set_method_not_allowed(
      [limits](std::string allow) { return detail::main_stack(method_not_allowed(std::move(allow)), limits); });
}

Router::~Router() = default;

Handler Router::with_tokens(Handler endpoint, Tokens tokens) const {
  if (tokens == Tokens::kept) return endpoint;
  // The endpoint runs only after the rate limit and authentication have both let the request through.
  return [limiter = state_.rate_limiter, endpoint = std::move(endpoint)](RequestPtr request) {
    limiter->give_back(request->peer);
    return endpoint(std::move(request));
  };
}

void Router::add_main(http::verb method, std::string_view pattern, Handler handler, Tokens tokens) {
  table_->add(method, pattern, with_tokens(detail::main_stack(std::move(handler), *limits_), tokens));
}

void Router::add_preview(http::verb method, std::string_view pattern, Handler handler, Tokens tokens) {
  // Its 405 answer passes the preview's stack too: no request id.
  auto not_allowed = [limits = *limits_](std::string allow) {
    return detail::preview_stack(method_not_allowed(std::move(allow)), limits);
  };
  table_->add(method, pattern, with_tokens(detail::preview_stack(std::move(handler), *limits_), tokens),
              std::move(not_allowed));
}

void Router::set_fallback(Handler handler, Tokens tokens) {
  table_->set_fallback(with_tokens(detail::main_stack(std::move(handler), *limits_), tokens),
                       detail::main_stack(method_not_allowed("GET,HEAD"), *limits_));
}

asio::awaitable<Response> Router::handle(RequestPtr request) const {
  auto match = table_->match(request->message.method(), request->path);
  request->params = std::move(match.params);
  const Handler& endpoint = *match.endpoint;
  // The rate limit first, then authentication, then the route's own stack.
  Handler authenticated = [this, &endpoint](RequestPtr r) { return auth_middleware(state_, std::move(r), endpoint); };
  co_return co_await rate_limit_middleware(state_, std::move(request), authenticated);
}

asio::awaitable<Response> rate_limit_middleware(const AppState& state, RequestPtr request, const Handler& next) {
  if (!state.rate_limiter->check(request->peer, state.now()))
    co_return error_response({"rate limit exceeded", http::status::too_many_requests});
  co_return co_await next(std::move(request));
}

std::shared_ptr<Router> build_router(const Config& config, const AppState& state) {
  auto router = std::make_shared<Router>(config.server, state);
  using http::verb;
  constexpr auto file = Tokens::given_back;
  // The browser client's own paths are separate routes sharing the page; its script reads the path.
  router->add_main(verb::get, "/", bind(index_page_handler, state), file);
  router->add_main(verb::get, "/assets/app.css", bind(app_css_handler, state), file);
  router->add_main(verb::get, "/assets/app.js", bind(app_js_handler, state), file);
  router->add_main(verb::get, "/search", bind(index_page_handler, state), file);
  router->add_main(verb::get, "/recent", bind(index_page_handler, state), file);
  router->add_main(verb::get, "/top", bind(index_page_handler, state), file);
  router->add_main(verb::get, "/browse/{*path}", bind(index_page_handler, state), file);
  router->add_main(verb::get, "/torrent/{*path}", bind(index_page_handler, state), file);
  router->add_main(verb::get, "/healthz", bind(healthz_handler, state));
  router->add_main(verb::get, "/metrics", bind(metrics_handler, state));
  router->add_main(verb::get, "/api/v1/crawler/stats", bind(crawler_stats_handler, state));
  router->add_main(verb::get, "/api/v1/stats", bind(database_stats_handler, state));
  router->add_main(verb::get, "/api/v1/search/stats", bind(search_stats_handler, state));
  router->add_main(verb::get, "/api/v1/search", bind(search_handler, state));
  router->add_main(verb::get, "/api/v1/torrents/{info_hash}", bind(torrent_handler, state));
  router->add_main(verb::post, "/api/v1/ingest", bind(ingest_handler, state));
  router->set_fallback(bind(index_page_handler, state), file);
  return router;
}

}  // namespace qb::api
