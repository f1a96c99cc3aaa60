#pragma once

#include <functional>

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
// credentials; every other request needs a known user with the right password, checked now (or by a concurrent
// request with the same credentials) or recalled from a check less than a minute ago. A request pays for a check
// with `pay_for_check` (when given) as auth::check_credentials says; when that answers false it gets 429 "rate limit
// exceeded". Refusals skip `next`.
boost::asio::awaitable<Response> auth_middleware(const AppState& state, RequestPtr request, const Handler& next,
                                                 const std::function<bool()>& pay_for_check = {});

}  // namespace qb::api
