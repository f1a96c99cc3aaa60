#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.hpp"
#include "api/http.hpp"

namespace qb::api {

// 401 "authentication required" with the state's challenge and "cache-control: no-store".
Response auth_required_response(const AuthState& auth);
// 503 "authentication busy; retry shortly" with "retry-after: 1" and "cache-control: no-store".
Response auth_busy_response();

// HTTP Basic authentication in front of every route when the state has users: requests the state exempts
// (see AppState::exempt_from_authentication) and ingest requests with the administrator token pass without
// credentials; every other request needs a known user with the right password. Refusals skip `next`.
boost::asio::awaitable<Response> auth_middleware(const AppState& state, RequestPtr request, const Handler& next);

}  // namespace qb::api
