#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/user_table.hpp"
#include "common/result.hpp"
#include "config/config.hpp"

namespace qb {

namespace async {
class Semaphore;
}
namespace auth {
class LoginMemory;
}

// HTTP Basic authentication as configured when the server started. The users never change; a new load starts
// with an empty memory of logins, so nothing checked against an older password file is recalled.
struct AuthState {
  auth::UserTable users;                            // 1 to 64 users
  std::shared_ptr<async::Semaphore> admission;      // requests inside the credential check at once
  std::shared_ptr<async::Semaphore> verifications;  // hash computations at once
  std::string challenge;                            // the www-authenticate value
  std::shared_ptr<auth::LoginMemory> logins;        // credentials that passed a check lately
};

namespace auth {

inline constexpr std::size_t admission_permits = 64;
inline constexpr std::size_t verification_permits = 4;

// `Basic realm="<realm>", charset="UTF-8"`
std::string challenge_text(std::string_view realm);

// The authentication state for the `auth` section: none when authentication is off, else the users of the
// password file. A passed login is remembered for `login_lifetime` (default a minute). An error stops the server
// before it starts anything.
Result<std::shared_ptr<const AuthState>> load_auth(
    const AuthConfig& auth, std::optional<std::chrono::steady_clock::duration> login_lifetime = std::nullopt);

}  // namespace auth
}  // namespace qb
