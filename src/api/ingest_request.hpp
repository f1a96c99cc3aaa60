#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "db/ingest.hpp"

namespace qb::api {

// Why a request body is not an IngestRequest: not JSON at all (syntax), or JSON of another shape (data).
struct IngestBodyError {
  enum class Kind { syntax, data };
  Kind kind;
  std::string message;  // the reader's description: path of the value, what is wrong, line and column
};

// The body of POST /api/v1/ingest: {"magnet": text, "name": text or null, "files": [{"path", "size"}]}, or the
// same records as arrays of their values in key order. Unknown keys are skipped; a repeated key, a missing
// magnet and a null file list are refused.
std::variant<IngestRequest, IngestBodyError> read_ingest_request(std::string_view body);

}  // namespace qb::api
