#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::auth::detail {

// Standard Base64 (RFC 4648 section 4) read strictly: "=" padding required, no characters outside the
// alphabet, no non-zero bits after the last byte.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace qb::auth::detail
