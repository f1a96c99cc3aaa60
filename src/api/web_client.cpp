/*
 * Serves the page, stylesheet and script along one path: a handler picks the asset and its cache
 * policy, and asset_response chooses between the full reply and a 304. The page is sent with
 * "no-cache", so a browser checks it before reuse and so learns of a new asset version.
 */
#include "api/web_client.hpp"

#include "api/web/etag_match.hpp"
#include "api/web/web_assets.hpp"

namespace qb::api {

Response asset_response(const HttpRequest& request, std::string_view bytes, std::string_view etag,
                        std::string_view content_type, std::string_view cache_control) {
  Response response;
  auto& message = response.message;
  const bool not_modified = if_none_match_hits(header_value(request, "If-None-Match"), etag);
  message.result(not_modified ? http::status::not_modified : http::status::ok);
  message.set(http::field::content_type, to_beast(content_type));
  message.set(http::field::etag, to_beast(etag));
  message.set(http::field::cache_control, to_beast(cache_control));
  // A 304 tells the client to use the copy it has, so it goes out with the headers alone.
  if (!not_modified) response.static_body = bytes;
  return response;
}

namespace {

Response serve_asset(const Request& request, const WebAsset& asset, std::string_view cache_control) {
  return asset_response(request.message, asset.bytes, asset.etag, asset.content_type, cache_control);
}

}  // namespace

boost::asio::awaitable<Response> index_page_handler(AppState, RequestPtr request) {
  co_return serve_asset(*request, index_page_asset(), index_page_cache_control);
}

boost::asio::awaitable<Response> app_css_handler(AppState, RequestPtr request) {
  // The version in the query affects only the cache policy: an outdated one still gets the current
  // bytes, but with revalidation.
  co_return serve_asset(*request, app_css_asset(), asset_cache_control(request->query));
}

boost::asio::awaitable<Response> app_js_handler(AppState, RequestPtr request) {
  co_return serve_asset(*request, app_js_asset(), asset_cache_control(request->query));
}

}  // namespace qb::api
