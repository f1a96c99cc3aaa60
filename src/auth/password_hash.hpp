#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qb::auth {

// bcrypt with a fresh random 16-byte salt, version "2b", cost 12: "$2b$12$" and 53 characters.
Result<std::string> hash_password(std::string_view password);

// Checks a password against a stored bcrypt ($2a$, $2b$, $2y$) or APR1-MD5 ($apr1$) hash: true on a match,
// false on none, an error when the stored hash cannot be used.
Result<bool> verify_password(std::string_view password, std::string_view stored_hash);

// The two stored forms a password file may hold: "$2a|2b|2y$<cost 04..14>$<53 characters>" and
// "$apr1$<1..8 characters>$<22 characters>", all characters from the crypt alphabet ./0-9A-Za-z.
bool is_accepted_hash_form(std::string_view stored_hash);

}  // namespace qb::auth
