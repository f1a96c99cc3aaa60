#pragma once

#include <string>
#include <string_view>

namespace qb::auth::detail {

// The htpasswd "$apr1$" scheme: MD5-crypt with the magic "$apr1$". `salt` is used up to its first "$" and
// at most 8 characters; the result is "$apr1$<salt>$<22 characters>".
std::string apr1_md5(std::string_view password, std::string_view salt);

}  // namespace qb::auth::detail
