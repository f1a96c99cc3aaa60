#pragma once

#include <string>
#include <string_view>

#include "api/http.hpp"
#include "common/error.hpp"

namespace qb::api {

// A failure the JSON API answers itself: a fixed client-facing message and its status.
struct ApiError {
  std::string message;
  http::status status;
};

// The status, Content-Type "application/json" and the compact body {"error":"<message>"}; logs nothing.
Response error_response(const ApiError& error);

// 429 "rate limit exceeded": the client has spent its allowance.
ApiError rate_limit_exceeded();

// Logs ERROR "request failed" with the error's top message and answers 500 "internal server error".
// The cause never reaches the client.
ApiError internal_error(const Error& error);

// The same for a blocking task that failed before it produced a result; `failure` names the task and
// says whether it panicked or was cancelled.
ApiError task_failed(std::string_view failure);

}  // namespace qb::api
