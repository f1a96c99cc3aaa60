#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/http.hpp"
#include "common/error.hpp"
#include "preview/torrents/preview_error.hpp"

namespace qb::preview {

// A finished plain-text error answer of a preview route.
struct PreviewErrorReply {
  std::uint16_t status = 502;
  std::string body;
  std::optional<std::uint64_t> retry_after;
};

// The reply as "text/plain; charset=utf-8", with "retry-after" when it carries seconds.
api::Response text_error_response(const PreviewErrorReply& reply);

// 429 "preview is at capacity, retry shortly", 503 "preview <label> timed out, retry shortly" (both with
// retry-after), or the upstream reply.
PreviewErrorReply preview_error_response(PreviewError error);

// Logs ERROR "request failed" with the error and answers 502 "preview upstream failed".
PreviewErrorReply upstream_error_response(const Error& error);

inline PreviewErrorReply capacity_reply() { return {429, "preview is at capacity, retry shortly", 30}; }

}  // namespace qb::preview
