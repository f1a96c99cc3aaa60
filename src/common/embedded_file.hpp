#pragma once

// One file of an embedded table (see qb_embed_table in cmake/embed.cmake): its path, its bytes inside the
// executable and its fixed entity tag (SipHash-1-3 of the bytes, quoted). Tables are sorted by path, byte order.

#include <cstddef>
#include <string_view>

namespace qb::embedded {

struct EmbeddedFile {
  std::string_view path;
  const unsigned char* bytes;
  std::size_t size;
  std::string_view etag;
};

}  // namespace qb::embedded
