#pragma once

#include <string>
#include <string_view>

#include <zlib.h>

namespace qb::test {

// Decodes a gzip body as a client would; an incomplete or corrupt stream yields what inflated before the fault.
// `complete`, when given, tells whether the stream reached its proper end.
inline std::string gunzip(std::string_view data, bool* complete = nullptr) {
  if (complete) *complete = false;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (complete) *complete = rc == Z_STREAM_END;
  return out;
}

}  // namespace qb::test
