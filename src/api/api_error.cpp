/*
 * Builds the JSON error replies: the factory functions pair a fixed message with a status, and
 * error_response serializes that pair.
 */
#include "api/api_error.hpp"

#include "common/json_text.hpp"
#include "common/log.hpp"

namespace qb::api {

Response error_response(const ApiError& error) {
  std::string body;
  body.reserve(128);
  body += "{\"error\":";
  // append_json_string has to supply the quotes around the message, as the literals here have
  // none.
  append_json_string(body, error.message);
  body += '}';
  return json_response(error.status, std::move(body));
}

ApiError rate_limit_exceeded() { return ApiError{"rate limit exceeded", http::status::too_many_requests}; }

ApiError internal_error(const Error& error) { return task_failed(error.message()); }

ApiError task_failed(std::string_view failure) {
  QB_ERROR(log::api, "request failed", {"error", failure});
  return ApiError{"internal server error", http::status::internal_server_error};
}

}  // namespace qb::api
