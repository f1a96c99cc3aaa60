#pragma once

#include <string>
#include <string_view>

#include "api/http.hpp"

namespace qb::api::detail {

// Whether a response of this status and headers is of a compressible kind: status 200 and a visible-ASCII
// Content-Type of at least 5 bytes starting with a text-like type.
bool compress_when(http::status status, const http::fields& headers);

// Whether the request's Accept-Encoding values choose gzip: among gzip, x-gzip and identity with a quality
// above zero the highest quality wins, a later entry winning a tie; no usable entry means identity.
bool accepts_gzip(const HttpRequest& request);

// Applies the compression rules to a finished response: bodies already encoded or ranged, smaller than 256
// bytes, or not compressible are left alone; others name accept-encoding in Vary and, when the client
// chooses gzip, are compressed (streams as they are produced).
Response compress_response(const HttpRequest& request, Response response);

// One gzip member of `data` at the default level.
std::string gzip(std::string_view data);

// gzip(`static_bytes`) for bytes that live as long as the process, made on first use and kept for later calls.
const std::string& gzip_once(std::string_view static_bytes);

}  // namespace qb::api::detail
