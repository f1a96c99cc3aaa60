/*
 * Serves the reader files out of a table compiled into the program. serve_reader_asset looks the
 * path up, then takes one of two ways: an HTML page is copied with a new nonce by
 * reader_page_reply, while any other file is answered with a view of the table's bytes or a 304.
 * The nonce ties a page's text to its Content-Security-Policy header, which is why pages and plain
 * files have opposite caching rules.
 */
#include "preview/reader/reader_assets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "api/web/etag_match.hpp"
#include "common/secure_random.hpp"

namespace qb::embedded {
extern const EmbeddedFile reader_asset_files[];
extern const std::size_t reader_asset_files_count;
}  // namespace qb::embedded

namespace qb::preview {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view nonce_marker = "__NONCE__";
constexpr std::string_view file_cache_control = "private, max-age=0, must-revalidate";

// Starts from nothing allowed and opens single sources. `strict-dynamic` extends the nonce's
// permission to scripts that a permitted script loads, so those need no entry of their own, and
// `wasm-unsafe-eval` lets them compile WebAssembly without allowing eval of JavaScript.
std::string content_security_policy(std::string_view nonce) {
  std::string csp = "default-src 'none'; script-src 'nonce-";
  csp += nonce;
  csp +=
      "' 'strict-dynamic' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline' blob: data:; img-src blob: data:; "
      "font-src 'self' blob: data:; connect-src 'self' blob:; worker-src 'self' blob:; frame-src 'self' blob:; "
      "object-src 'none'; base-uri 'none'; form-action 'none'";
  return csp;
}

std::string fill_nonce(std::string_view text, std::string_view nonce) {
  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t at = 0;;) {
    std::size_t hit = text.find(nonce_marker, at);
    if (hit == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, hit - at));
    out.append(nonce);
    // The search resumes behind the marker in the source text, so inserted text is never scanned
    // again: `a__NONCE__b` with nonce `xy` gives `axyb`.
    at = hit + nonce_marker.size();
  }
}

// Media types of the extensions the reader files have beyond the four fixed ones, as the usual tables give them.
struct MediaType {
  std::string_view extension, type;
};
// Scanned from front to back, so unlike the file table its order does not matter.
constexpr std::array<MediaType, 14> media_types{{
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"json", "application/json"},
    {"md", "text/markdown"},
    {"otf", "font/otf"},
    {"pfb", "application/x-font-type1"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
}};

}  // namespace

std::span<const embedded::EmbeddedFile> reader_asset_table() noexcept {
  return {embedded::reader_asset_files, embedded::reader_asset_files_count};
}

std::optional<ReaderAsset> reader_asset(std::string_view path) noexcept {
  auto table = reader_asset_table();
  // The bisection relies on the table being sorted by path in the same byte order as this
  // comparison. A miss yields the next larger path, hence the equality test after it.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const embedded::EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == table.end() || it->path != path) return std::nullopt;
  return ReaderAsset{{reinterpret_cast<const char*>(it->bytes), it->size}, it->etag};
}

std::string_view reader_content_type(std::string_view path) noexcept {
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder, so `v1.2/readme` has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  // Compared case-sensitively: `png` is known, `PNG` falls through to the octet-stream type.
  std::string_view ext = path.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "wasm") return "application/wasm";
  if (ext == "woff") return "font/woff";
  if (ext == "woff2") return "font/woff2";
  for (const auto& m : media_types) {
    if (m.extension == ext) return m.type;
  }
  return "application/octet-stream";
}

ReaderReply reader_page_reply(std::string_view page) {
  ReaderReply reply;
  // One nonce must go into both the page and the policy. If they differed, the browser would block
  // the page's scripts.
  std::string nonce = secure_random_token();
  reply.status = http::status::ok;
  reply.is_page = true;
  reply.page = fill_nonce(page, nonce);
  reply.headers.reserve(4);
  reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  reply.headers.emplace_back("Content-Security-Policy", content_security_policy(nonce));
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  return reply;
}

ReaderReply serve_reader_asset(std::string_view asset, const http::fields& headers) {
  ReaderReply reply;
  auto file = reader_asset(asset);
  if (!file) return reply;  // 404, empty

  // Each page reply has its own nonce, so pages are never cached or revalidated.
  if (asset.ends_with(".html")) return reader_page_reply(file->bytes);

  reply.status = http::status::ok;

  std::optional<std::string_view> if_none_match;
  if (auto it = headers.find(http::field::if_none_match); it != headers.end())
    if_none_match = std::string_view(it->value().data(), it->value().size());
  // On a match `bytes` stays empty, so the 304 has no body, but it still carries the headers set
  // below.
  if (api::if_none_match_hits(if_none_match, file->etag))
    reply.status = http::status::not_modified;
  else
    reply.bytes = file->bytes;
  reply.headers.reserve(4);
  reply.headers.emplace_back("Content-Type", reader_content_type(asset));
  reply.headers.emplace_back("ETag", file->etag);
  reply.headers.emplace_back("Cache-Control", file_cache_control);
  // Makes the browser keep to the type given above instead of guessing one from the content.
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return reply;
}

}  // namespace qb::preview
