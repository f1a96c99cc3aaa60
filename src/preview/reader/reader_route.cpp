#include "preview/reader/reader_route.hpp"

#include <utility>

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
    // A page's filled-in text moves into the message; a file is sent from the table's bytes (and compressed once,
    // for every reply).
    if (reply.is_page) {
      response.message.body() = std::move(reply.page);
    } else {
      response.static_body = reply.bytes;
    }
    co_return response;
  };
}

api::Allowance reader_asset_allowance(const api::Request& request) {
  if (request.params.empty() || !reader_asset(request.params.front())) return api::Allowance::main;
  return api::Allowance::reading;
}

}  // namespace qb::preview
