#pragma once

// The reader files (book, comic, document and NFO readers, the DjVu bridge, the audio visualizer and the browser
// libraries they use), compiled into the executable and served read-only below /reader/.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include "common/embedded_file.hpp"

namespace qb::preview {

struct ReaderAsset {
  std::string_view bytes;
  std::string_view etag;  // quoted SipHash-1-3 of the bytes, 18 characters
};

// The file at `path` (relative, "/"-separated, case-sensitive), matched exactly: no normalisation, no index file.
// Never allocates.
std::optional<ReaderAsset> reader_asset(std::string_view path) noexcept;

// Every entry of the table, sorted by path.
std::span<const embedded::EmbeddedFile> reader_asset_table() noexcept;

// The reply to GET (or HEAD) /reader/<asset>: status, headers in the order they are sent, and the body.
struct ReaderReply {
  boost::beast::http::status status = boost::beast::http::status::not_found;
  std::vector<std::pair<std::string_view, std::string>> headers;  // name, value
  std::string_view bytes;                                         // a file's bytes inside the table, not copied
  std::string page;                                               // an HTML page with its nonce filled in
  bool is_page = false;

  std::string_view body() const { return is_page ? std::string_view(page) : bytes; }
};

// Serves `asset` (the path after "/reader/", already percent-decoded) for a request with `headers`: HTML pages get
// a fresh script nonce, its Content-Security-Policy and no-store; other files their entity tag, a 304 when the
// first If-None-Match names it, and revalidation on every use. Paths outside the table answer 404, empty.
ReaderReply serve_reader_asset(std::string_view asset, const boost::beast::http::fields& headers);

// The 200 reply of an HTML page with the text `page`: a fresh nonce in place of every "__NONCE__", the policy that
// allows scripts with that nonce, no-store and no referrer. (serve_reader_asset answers pages with this.)
ReaderReply reader_page_reply(std::string_view page);

// The content type of a reader file, from the text after its last ".".
std::string_view reader_content_type(std::string_view path) noexcept;

}  // namespace qb::preview
