#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qb::preview {

// The query of the routes that name a torrent, decoded as a URL-encoded form.
struct PreviewQuery {
  std::optional<std::string> source;
  std::optional<std::string> magnet;
  std::optional<std::string> id;
  std::optional<std::uint64_t> file;
};

// Errors begin "Failed to deserialize query string: " (a key given twice, a `file` that is not a number).
Result<PreviewQuery> read_preview_query(const std::optional<std::string>& query);

// The first of `source`, `magnet`, `id` that is present, an empty value included.
std::optional<std::string> select_source(const PreviewQuery& query);

// A magnet URI as given, or "magnet:?xt=urn:btih:" and the 40 hexadecimal digits of a bare info hash.
// Error: "source must be a magnet URI or 40-character v1 info hash".
Result<std::string> normalize_source(std::string_view text);

}  // namespace qb::preview
