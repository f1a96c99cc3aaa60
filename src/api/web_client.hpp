#pragma once

// The browser client's routes: the page at every client path, the stylesheet and the script.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.hpp"
#include "api/http.hpp"

namespace qb::api {

// 304 with the three validator headers when the request's first If-None-Match names `etag`, else 200 with `bytes`
// (an embedded file's, living as long as the process). Both carry Content-Type, ETag and Cache-Control, in that
// order.
Response asset_response(const HttpRequest& request, std::string_view bytes, std::string_view etag,
                        std::string_view content_type, std::string_view cache_control);

boost::asio::awaitable<Response> index_page_handler(AppState state, RequestPtr request);
boost::asio::awaitable<Response> app_css_handler(AppState state, RequestPtr request);
boost::asio::awaitable<Response> app_js_handler(AppState state, RequestPtr request);

}  // namespace qb::api
