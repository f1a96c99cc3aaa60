/*
 * Turns preview failures into plain-text HTTP answers: each error kind is mapped to a status, a
 * text and optional retry seconds, which are then written into a response.
 */
#include "preview/error_reply.hpp"

#include "common/log.hpp"

namespace qb::preview {

api::Response text_error_response(const PreviewErrorReply& reply) {
  api::Response response = api::text_response(static_cast<api::http::status>(reply.status), reply.body);
  if (reply.retry_after) response.message.set(api::http::field::retry_after, std::to_string(*reply.retry_after));
  return response;
}

PreviewErrorReply preview_error_response(PreviewError error) {
  switch (error.kind) {
    case PreviewError::Kind::capacity:
      return {429, "preview is at capacity, retry shortly", error.retry_after_seconds};
    case PreviewError::Kind::timeout:
      return {503, "preview " + error.label + " timed out, retry shortly", 30};
    // Leaves the switch for the shared 502 path, which logs the error; capacity and timeout
    // replies are returned without logging.
    case PreviewError::Kind::upstream:
      break;
  }
  return upstream_error_response(error.error);
}

PreviewErrorReply upstream_error_response(const Error& error) {
  QB_ERROR(log::preview, "request failed", {"error", error.report()});
  return {502, "preview upstream failed", std::nullopt};
}

}  // namespace qb::preview
