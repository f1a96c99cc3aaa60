/*
 * Registers the preview's routes and recognises requests for stream links. A table of routes is
 * added twice, with and without the `/preview` prefix, and each entry pairs a handler with the
 * rule for the allowance it spends. Handlers and rules that need the preview's state hold a shared
 * pointer to it, so the state lives at least as long as they do.
 */
#include "preview/routes.hpp"

#include <string>

#include "preview/handlers.hpp"
#include "preview/torrent_allowance.hpp"
#include "preview/torrents/stream_links.hpp"

namespace qb::preview {

namespace asio = boost::asio;
using api::http::verb;

namespace {

// The route group's name in the HTTP trace.
constexpr std::string_view group = "preview";

using StateHandler = asio::awaitable<api::Response> (*)(std::shared_ptr<PreviewState>, api::RequestPtr);

// Adapts a function taking state and request to the router's one-argument form. The state is
// copied for each call, so a request still in progress keeps its own reference.
api::Handler bind(StateHandler handler, std::shared_ptr<PreviewState> state) {
  return [handler, state = std::move(state)](api::RequestPtr request) { return handler(state, std::move(request)); };
}

}  // namespace

void add_preview_routes(api::Router& router, std::shared_ptr<PreviewState> state, const PreviewExtras& extras) {
  struct Route {
    verb method;
    std::string path;
    api::Handler handler;
    api::AllowanceRule allowance;
  };
  // Files answered from memory, and streams and status of torrents already running, spend the reading allowance.
  constexpr auto file = api::Allowance::reading;
  // Decided per request, not at registration, because the answer depends on the state at that
  // moment.
  auto running = [state](const api::Request& request) { return torrent_allowance(*state, request); };
  auto link_stream = [state](const api::Request& request) { return external_stream_allowance(*state, request); };
  std::vector<Route> routes{
      {verb::get, "/logo.svg", preview_logo, file},
      {verb::get, "/reader/{*asset}", extras.reader_asset, extras.reader_asset_allowance},
      // The bare folder too (a 404), so that the web client's page never answers it.
      {verb::get, "/reader/", extras.reader_asset, api::Allowance::main},
      {verb::get, "/api/inspect", bind(inspect_torrent, state)},
      {verb::get, "/api/status", bind(preview_status, state), running},
      {verb::post, "/api/external-stream", bind(create_external_stream, state)},
      {verb::get, "/external-stream/{token}", bind(external_stream, state), link_stream},
      {verb::get, "/stream", bind(preview_stream, state), running},
  };
  // Each path form gets its own layer instances.
  for (const auto& prefix : {std::string("/preview"), std::string()}) {
    // `/stream` is thus reachable as `/preview/stream` and `/stream`.
    for (const Route& route : routes) {
      // An extra left unset has an empty handler; its route is left out rather than registered
      // with nothing to call.
      if (route.handler) router.add_light(group, route.method, prefix + route.path, route.handler, route.allowance);
    }
  }
  // Outside the loop, so the health check and the page exist only under `/preview`.
  router.add_light(group, verb::get, "/preview/healthz", preview_healthz);
  if (extras.page) {
    router.add_light(group, verb::get, "/preview", extras.page, file);
    router.add_light(group, verb::get, "/preview/", extras.page, file);
  }
}

bool is_stream_link_path(std::string_view path) {
  for (std::string_view prefix : {"/external-stream/", "/preview/external-stream/"}) {
    // The whole remainder must be a link token, so a bare prefix or a further path segment does
    // not pass by its prefix alone. No path can begin with both prefixes, so the first match
    // decides.
    if (path.starts_with(prefix)) return is_link_token(path.substr(prefix.size()));
  }
  return false;
}

bool is_stream_link_request(const api::Request& request) {
  const verb method = request.message.method();
  // HEAD counts like GET; the POST that creates a link has another path and method and is not
  // matched.
  return (method == verb::get || method == verb::head) && is_stream_link_path(request.path);
}

}  // namespace qb::preview
