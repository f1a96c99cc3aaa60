#pragma once

#include <string_view>

namespace qb::auth::detail {

// Removes Unicode White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// True when valid UTF-8 text holds a C0 or C1 control character (U+0000..U+001F, U+007F..U+009F).
bool has_control_character(std::string_view text);

}  // namespace qb::auth::detail
