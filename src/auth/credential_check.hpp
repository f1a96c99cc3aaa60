#pragma once

#include <chrono>
#include <functional>
#include <span>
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
// LoginMemory) is accepted at once. Every other request first calls `pay_for_check` (when given), which takes
// what a check costs the client and answers false when the client cannot pay; it is then `unpaid`, never
// checked. At most 64 requests are inside the check and at most 4 hash computations run at once, on `blocking`;
// a request waits at most `wait` for its turn. An unknown user costs one full hash computation too, so timing
// does not tell whether a name exists. `now` is when the request arrived.
boost::asio::awaitable<CredentialCheck> check_credentials(const AuthState& state,
                                                          std::span<const std::string_view> authorization_values,
                                                          boost::asio::any_io_executor blocking,
                                                          std::chrono::steady_clock::time_point now,
                                                          const std::function<bool()>& pay_for_check = {},
                                                          std::chrono::steady_clock::duration wait = verification_wait);

}  // namespace qb::auth
