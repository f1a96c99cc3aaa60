/*
 * Serves the embedded preview page with an entity tag, answering 304 without a body when the
 * client's copy still matches.
 */
#include "preview/page/preview_page.hpp"

#include <cstddef>

#include "api/web/etag_match.hpp"

namespace qb::embedded {
// The definitions must keep these exact names and types, since they are matched at link time.
extern const unsigned char preview_index_html_bytes[];
extern const std::size_t preview_index_html_size;
extern const char preview_index_html_etag[];
}  // namespace qb::embedded

namespace qb::preview {

namespace http = api::http;

const PreviewPageDocument& preview_page_document() {
  // Built once, on the first call, and shared by later ones; the explicit size means the page
  // bytes need no terminating zero.
  static const PreviewPageDocument document{
      {reinterpret_cast<const char*>(embedded::preview_index_html_bytes), embedded::preview_index_html_size},
      embedded::preview_index_html_etag};
  return document;
}

api::Response preview_page_response(const api::HttpRequest& request) {
  const PreviewPageDocument& document = preview_page_document();
  api::Response response;
  auto& message = response.message;
  if (api::if_none_match_hits(api::header_value(request, "If-None-Match"), document.etag)) {
    // A 304 names no content type: there is no body to describe.
    message.result(http::status::not_modified);
  } else {
    message.result(http::status::ok);
    message.set(http::field::content_type, api::to_beast(preview_page_content_type));
    response.static_body = document.bytes;
  }
  // Set for both outcomes, so a 304 also renews the tag and caching rules of the client's stored
  // copy.
  message.set(http::field::etag, api::to_beast(document.etag));
  message.set(http::field::cache_control, api::to_beast(preview_page_cache_control));
  return response;
}

boost::asio::awaitable<api::Response> preview_page(api::RequestPtr request) {
  co_return preview_page_response(request->message);
}

}  // namespace qb::preview
