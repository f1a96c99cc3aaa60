/*
 * Decodes a single Basic authorization value into user and password, giving nothing at the first
 * step that fails. Count, size and character tests come before decoding, which bounds the work on
 * oversized input.
 */
#include "auth/basic_credentials.hpp"

#include "auth/detail/base64.hpp"
#include "auth/detail/text.hpp"
#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace qb::auth {

namespace {

constexpr std::size_t max_authorization_bytes = 4096;

}  // namespace

std::optional<BasicCredentials> basic_credentials(std::span<const std::string_view> authorization_values) {
  if (authorization_values.size() != 1) return std::nullopt;
  std::string_view value = authorization_values.front();
  if (value.size() > max_authorization_bytes || !is_field_value_text(value)) return std::nullopt;
  auto space = value.find(' ');
  if (space == std::string_view::npos || !equals_ignoring_ascii_case(value.substr(0, space), "basic"))
    return std::nullopt;
  auto decoded = detail::decode_base64(detail::trim_white_space(value.substr(space + 1)));
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  // The first colon separates, so a password may contain colons but a user name cannot:
  // "user1:a:b" gives "user1" and "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0 || detail::has_control_character(*decoded)) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace qb::auth
