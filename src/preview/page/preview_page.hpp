#pragma once

// The preview page at /preview and /preview/: one embedded HTML document, revalidated on every use.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"

namespace qb::preview {

struct PreviewPageDocument {
  std::string_view bytes;
  std::string_view etag;  // 16 hexadecimal digits of the bytes' SipHash-1-3, in double quotes
};

const PreviewPageDocument& preview_page_document();

inline constexpr std::string_view preview_page_content_type = "text/html; charset=utf-8";
inline constexpr std::string_view preview_page_cache_control = "no-cache";

// 304 with ETag and Cache-Control only when the request's first If-None-Match names the page's tag, else 200 with
// the document, its content type, ETag and Cache-Control.
api::Response preview_page_response(const api::HttpRequest& request);

// The route handler (an api::Handler).
boost::asio::awaitable<api::Response> preview_page(api::RequestPtr request);

}  // namespace qb::preview
