#pragma once

// The browser client's three files, embedded in the executable when it is built, with their fixed entity tags.

#include <optional>
#include <string_view>

namespace qb::api {

struct WebAsset {
  std::string_view bytes;
  std::string_view etag;  // 16 hexadecimal digits in double quotes
  std::string_view content_type;
};

const WebAsset& index_page_asset();
const WebAsset& app_css_asset();
const WebAsset& app_js_asset();

// The digest of the stylesheet's bytes followed by the script's; the page links both with "?v=" and this value.
std::string_view web_asset_version();

inline constexpr std::string_view index_page_cache_control = "no-cache";

// Cache-Control of the stylesheet and the script: a year without revalidation when the query names the current
// asset version ("v=<version>" as one of its "&" parts, byte for byte), else revalidate on every use.
std::string_view asset_cache_control(std::optional<std::string_view> query);

}  // namespace qb::api
