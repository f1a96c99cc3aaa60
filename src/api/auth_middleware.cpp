/*
 * Decides whether a request goes on to `next` or is answered here. Without an auth state it passes
 * at once; exempt requests and ingest posts with an accepted token come next; for the rest, the
 * Authorization values go to auth::check_credentials, and its outcome chooses between the handler,
 * 401, 503 and 429.
 */
#include "api/auth_middleware.hpp"

#include <stop_token>
#include <string_view>
#include <vector>

#include "api/api_error.hpp"
#include "api/ingest_handler.hpp"
#include "auth/auth_state.hpp"
#include "auth/credential_check.hpp"

namespace qb::api {

namespace asio = boost::asio;

namespace {

// Collects the value of each Authorization line, not just the first. The views are not copies, so
// the message must outlive them.
std::vector<std::string_view> authorization_values(const HttpRequest& message) {
  std::vector<std::string_view> values;
  for_each_value(message, http::field::authorization, [&](std::string_view v) { values.push_back(v); });
  return values;
}

}  // namespace

Response auth_required_response(const AuthState& auth) {
  Response response = text_response(http::status::unauthorized, "authentication required");
  response.message.set(http::field::www_authenticate, to_beast(auth.challenge));
  response.message.set(http::field::cache_control, "no-store");
  return response;
}

Response auth_busy_response() {
  Response response = text_response(http::status::service_unavailable, "authentication busy; retry shortly");
  // Counted in seconds. The no-store below keeps caches from replaying a state that soon passes.
  response.message.set(http::field::retry_after, "1");
  response.message.set(http::field::cache_control, "no-store");
  return response;
}

// `state`, `next` and `pay_for_check` are references held across suspensions, so the caller must
// keep them alive until the awaitable completes.
asio::awaitable<Response> auth_middleware(const AppState& state, RequestPtr request, const Handler& next,
                                          const std::function<bool()>& pay_for_check) {
  if (!state.auth_state) co_return co_await next(std::move(request));
  const AuthState& auth = *state.auth_state;
  const std::string_view path = request->path.empty() ? std::string_view("/") : std::string_view(request->path);
  const http::verb method = request->message.method();

  // Both exemptions are decided before any credential is parsed.
  if (state.exempt_from_authentication && state.exempt_from_authentication(*request))
    co_return co_await next(std::move(request));
  // A refused token falls through to Basic credentials; the handler then answers the token error itself.
  if (method == http::verb::post && path == "/api/v1/ingest" && !check_ingest_token(state, request->message))
    co_return co_await next(std::move(request));

  auto values = authorization_values(request->message);
  // A client that leaves stops waiting for a password check, so its connection is let go at once.
  std::stop_source abandoned;
  // Copies of a stop source share one stop state, so a stop requested through the callback's copy
  // reaches the token passed to the check below.
  request->abandon->on_abandon([abandoned]() mutable { abandoned.request_stop(); });
  auto outcome = co_await auth::check_credentials(auth, values, state.blocking, state.now(), pay_for_check,
                                                  auth::verification_wait, abandoned.get_token());
  // Every outcome but `accepted` must co_return in its own case: whatever leaves the switch is
  // passed on to `next`.
  switch (outcome) {
    case auth::CredentialCheck::accepted:
      break;
    case auth::CredentialCheck::refused:
      co_return auth_required_response(auth);
    case auth::CredentialCheck::busy:
      co_return auth_busy_response();
    case auth::CredentialCheck::unpaid:
      co_return error_response(rate_limit_exceeded());
  }
  co_return co_await next(std::move(request));
}

}  // namespace qb::api
