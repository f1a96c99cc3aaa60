#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/api_error.hpp"
#include "api/app_state.hpp"
#include "api/http.hpp"

namespace qb::api {

// None when the request carries exactly one "Bearer <administrator token>" authorization; else 503
// "ingest endpoint is disabled" without a configured token, or 401 "invalid bearer token".
std::optional<ApiError> check_ingest_token(const AppState& state, const HttpRequest& message);

// The refusals that the head of an ingest request alone decides, so that its body is read only for a request that
// may go on: the token's (503 or 401, as check_ingest_token), then 415 "Expected request with `Content-Type:
// application/json`" unless the content type names JSON.
std::optional<Response> refuse_ingest_head(const AppState& state, const HttpRequest& message);
// refuse_ingest_head as the ingest route's head check.
HeadCheck ingest_head_check(AppState state);

// POST /api/v1/ingest: stores the magnet of the JSON body and answers {"created":…,"torrent":…}, 201 for a new
// torrent and 200 for a known one.
boost::asio::awaitable<Response> ingest_handler(AppState state, RequestPtr request);

}  // namespace qb::api
