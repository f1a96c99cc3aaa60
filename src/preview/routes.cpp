#include "preview/routes.hpp"

#include <string>

#include "preview/handlers.hpp"

namespace qb::preview {

namespace asio = boost::asio;
using api::http::verb;

namespace {

using StateHandler = asio::awaitable<api::Response> (*)(std::shared_ptr<PreviewState>, api::RequestPtr);

api::Handler bind(StateHandler handler, std::shared_ptr<PreviewState> state) {
  return [handler, state = std::move(state)](api::RequestPtr request) { return handler(state, std::move(request)); };
}

}  // namespace

void add_preview_routes(api::Router& router, std::shared_ptr<PreviewState> state, const PreviewExtras& extras) {
  struct Route {
    verb method;
    std::string path;
    api::Handler handler;
    api::Tokens tokens = api::Tokens::kept;
  };
  // The embedded files give their rate-limit token back (see api::Tokens); the routes that do work keep it.
  constexpr auto file = api::Tokens::given_back;
  std::vector<Route> routes{
      {verb::get, "/logo.svg", preview_logo, file},
      {verb::get, "/reader/{*asset}", extras.reader_asset, file},
      // The bare folder too, so that the web client's page never answers it.
      {verb::get, "/reader/", extras.reader_asset, file},
      {verb::get, "/api/inspect", bind(inspect_torrent, state)},
      {verb::get, "/api/status", bind(preview_status, state)},
      {verb::post, "/api/external-stream", bind(create_external_stream, state)},
      {verb::get, "/external-stream/{token}", bind(external_stream, state)},
      {verb::get, "/stream", bind(preview_stream, state)},
  };
  // Each path form gets its own layer instances.
  for (const auto& prefix : {std::string("/preview"), std::string()}) {
    for (const Route& route : routes) {
      if (route.handler) router.add_preview(route.method, prefix + route.path, route.handler, route.tokens);
    }
  }
  router.add_preview(verb::get, "/preview/healthz", preview_healthz);
  if (extras.page) {
    router.add_preview(verb::get, "/preview", extras.page, file);
    router.add_preview(verb::get, "/preview/", extras.page, file);
  }
}

}  // namespace qb::preview
