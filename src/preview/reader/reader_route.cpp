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

}  // namespace qb::preview
