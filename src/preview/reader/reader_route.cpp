#include "preview/reader/reader_route.hpp"

#include "api/router.hpp"
#include "preview/reader/reader_assets.hpp"

namespace qb::preview {

api::Handler reader_asset_route() {
  return [](api::RequestPtr request) -> boost::asio::awaitable<api::Response> {
    std::string_view asset = request->params.empty() ? std::string_view() : request->params.front();
    auto reply = serve_reader_asset(asset, request->message);
    api::Response response;
    response.message.result(reply.status);
    for (const auto& [name, value] : reply.headers) response.message.set(api::to_beast(name), value);
    // The server's message owns its body, so the bytes are copied once here.
    response.message.body().assign(reply.body());
    co_return response;
  };
}

void add_reader_routes(api::Router& router) {
  for (std::string_view pattern : {"/reader/{*asset}", "/reader/", "/preview/reader/{*asset}", "/preview/reader/"})
    router.add_preview(api::http::verb::get, pattern, reader_asset_route());
}

}  // namespace qb::preview
