#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "preview/error_reply.hpp"

namespace qb::preview {

// Bytes start..=end of a file; `partial` when the request named a range (206 and content-range).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool partial = false;
  bool operator==(const ByteRange&) const = default;
};

// One "bytes=" range of a file of `length` bytes (RFC 7233), or the 400/416 reply that refuses it.
std::variant<ByteRange, PreviewErrorReply> parse_range(std::optional<std::string_view> header, std::uint64_t length);

struct ContentHeaders {
  std::string content_type;
  std::optional<std::string> disposition;
};

// Media, images (not SVG or XML) and PDF inline with their type; anything else as an octet-stream attachment.
ContentHeaders content_headers(std::string_view path);

// The first media type of the extension of the path's last component; none without one or when unknown.
std::optional<std::string> guess_media_type(std::string_view path);

}  // namespace qb::preview
