#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qb::auth {

// User (non-empty) and password (may be empty) from one request's Basic credentials (RFC 7617).
struct BasicCredentials {
  std::string user;
  std::string password;
};

// `authorization_values` holds every value of the request's authorization header; anything but exactly one
// well-formed "Basic" value gives none.
std::optional<BasicCredentials> basic_credentials(std::span<const std::string_view> authorization_values);

}  // namespace qb::auth
