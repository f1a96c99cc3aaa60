/*
 * Presents the embedded byte arrays as WebAsset views and chooses the Cache-Control for versioned
 * addresses. The views point into static storage, so nothing is copied and they stay valid for the
 * life of the process.
 */
#include "api/web/web_assets.hpp"

#include <cstddef>

namespace qb::embedded {
extern const unsigned char web_index_html_bytes[];
extern const std::size_t web_index_html_size;
extern const char web_index_html_etag[];
extern const unsigned char web_app_css_bytes[];
extern const std::size_t web_app_css_size;
extern const char web_app_css_etag[];
extern const unsigned char web_app_js_bytes[];
extern const std::size_t web_app_js_size;
extern const char web_app_js_etag[];
extern const char web_asset_version[];
}  // namespace qb::embedded

namespace qb::api {
namespace {

// The size is passed along because the bytes are not treated as a zero-terminated string.
std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

const WebAsset& index_page_asset() {
  // Built on the first call; C++ makes this initialization happen once even when threads race to
  // it, and the returned reference stays valid afterwards.
  static const WebAsset asset{bytes_of(embedded::web_index_html_bytes, embedded::web_index_html_size),
                              embedded::web_index_html_etag, "text/html; charset=utf-8"};
  return asset;
}

const WebAsset& app_css_asset() {
  static const WebAsset asset{bytes_of(embedded::web_app_css_bytes, embedded::web_app_css_size),
                              embedded::web_app_css_etag, "text/css; charset=utf-8"};
  return asset;
}

const WebAsset& app_js_asset() {
  static const WebAsset asset{bytes_of(embedded::web_app_js_bytes, embedded::web_app_js_size),
                              embedded::web_app_js_etag, "text/javascript; charset=utf-8"};
  return asset;
}

std::string_view web_asset_version() { return embedded::web_asset_version; }

std::string_view asset_cache_control(std::optional<std::string_view> query) {
  static constexpr std::string_view revalidate = "public, max-age=0, must-revalidate";
  static constexpr std::string_view immutable = "public, max-age=31536000, immutable";
  // An address without the version stays the same when the file changes, so a stored copy has to
  // be checked before each use.
  if (!query) return revalidate;
  std::string_view rest = *query;
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    // The whole part must match, not just its start. If the version were "ab12", then "x=1&v=ab12"
    // would match on its second part, while "v=ab123" would not.
    if (part.size() == 2 + web_asset_version().size() && part.starts_with("v=") &&
        part.substr(2) == web_asset_version())
      return immutable;
    if (amp == std::string_view::npos) return revalidate;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace qb::api
