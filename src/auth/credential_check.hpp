#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <stop_token>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/auth_state.hpp"

namespace qb::auth {

enum class CredentialCheck {
  accepted,  // a known user with the right password
  refused,   // anything else: the request gets the challenge
  busy,      // too many checks at once: the client should retry shortly
  unpaid,    // the client could not pay for a check, so none was made
};

inline constexpr std::chrono::seconds verification_wait{5};

// Checks a request's Basic credentials against the users. An authorization value that passed a check lately (see
// LoginMemory) is accepted at once, and near the end of its time there it is checked again in the background. A
// request whose value is being checked for another request waits for that check and pays nothing when it passes;
// when it fails or finds the server busy, the request then calls `pay_for_check` (when given) and gets the same
// answer. A request that starts a check calls `pay_for_check` first. Whoever pays and cannot is `unpaid`. At most
// 64 checks are in progress and at most 4 hash computations run at once, on `blocking`; a check waits at most
// `wait` for its turn. An unknown user costs one full hash computation too, so timing does not tell whether a name
// exists. `now` is when the request arrived. A request stops waiting once `stop` is requested (its client left);
// a check that nobody waits for any more is given up unless it is already hashing.
boost::asio::awaitable<CredentialCheck> check_credentials(const AuthState& state,
                                                          std::span<const std::string_view> authorization_values,
                                                          boost::asio::any_io_executor blocking,
                                                          std::chrono::steady_clock::time_point now,
                                                          const std::function<bool()>& pay_for_check = {},
                                                          std::chrono::steady_clock::duration wait = verification_wait,
                                                          std::stop_token stop = {});

}  // namespace qb::auth
