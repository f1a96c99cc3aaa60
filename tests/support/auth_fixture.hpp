#pragma once

// Credentials and authentication state shared by the tests of the credential check and of the server's
// authentication.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "auth/auth_state.hpp"
#include "auth/login_memory.hpp"
#include "common/async/semaphore.hpp"

namespace qb::test {

// A bcrypt hash (cost 4) of "alice-pw".
inline const std::string alice_bcrypt = "$2y$04$HCk9F367bkf8dFSX8xl/I.1uOepOz4lBiUbPHAkIGDz3DpX094Vvu";

// An Authorization value: "Basic " and the Base64 of `user_password` (encoded here, not by the code under test);
// without the '=' padding when `pad` is false.
inline std::string basic(std::string_view user_password, bool pad = true) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  for (std::size_t i = 0; i < user_password.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(user_password[i]) << 16;
    if (i + 1 < user_password.size()) n |= static_cast<unsigned char>(user_password[i + 1]) << 8;
    if (i + 2 < user_password.size()) n |= static_cast<unsigned char>(user_password[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    if (i + 1 < user_password.size())
      out += table[(n >> 6) & 63];
    else if (pad)
      out += '=';
    if (i + 2 < user_password.size())
      out += table[n & 63];
    else if (pad)
      out += '=';
  }
  return out;
}

// The authentication state the server builds, for these users (name, stored hash), realm "Quillbarrow".
inline AuthState auth_state(std::initializer_list<std::pair<std::string, std::string>> users) {
  AuthState state;
  for (const auto& [name, hash] : users) state.users.emplace(name, std::make_shared<const std::string>(hash));
  state.admission = std::make_shared<async::Semaphore>(auth::admission_permits);
  state.verifications = std::make_shared<async::Semaphore>(auth::verification_permits);
  state.challenge = auth::challenge_text("Quillbarrow");
  state.logins = std::make_shared<auth::LoginMemory>();
  return state;
}

}  // namespace qb::test
