/*
 * Builds the authentication state from the configuration: it checks the realm, reads and parses
 * the password file, then creates the semaphores and login memory that requests share.
 */
#include "auth/auth_state.hpp"

#include "auth/login_memory.hpp"
#include "common/async/semaphore.hpp"

namespace qb::auth {

std::string challenge_text(std::string_view realm) {
  return "Basic realm=\"" + std::string(realm) + "\", charset=\"UTF-8\"";
}

Result<std::shared_ptr<const AuthState>> load_auth(const AuthConfig& auth,
                                                   std::optional<std::chrono::steady_clock::duration> login_lifetime) {
  QB_TRY(validate_realm(auth));
  // A null pointer is a success that means authentication is off, so callers must test the pointer
  // as well as the result.
  if (!auth.enabled) return std::shared_ptr<const AuthState>();
  std::string text = QB_TRY(read_password_file(*auth.htpasswd_file));
  auto state = std::make_shared<AuthState>();
  state->users = QB_TRY(parse_password_file(text));
  // validate_realm has made sure the realm is a valid header value.
  state->challenge = challenge_text(auth.realm);
  state->admission = std::make_shared<async::Semaphore>(admission_permits);
  // Shared ownership lets a running password check keep the semaphore and the login memory alive
  // by itself.
  state->verifications = std::make_shared<async::Semaphore>(verification_permits);
  state->logins = std::make_shared<LoginMemory>(login_lifetime ? LoginMemoryLimits::with_lifetime(*login_lifetime)
                                                               : LoginMemoryLimits{});
  return std::shared_ptr<const AuthState>(std::move(state));
}

}  // namespace qb::auth
