#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qb::auth::detail {

// Writes `prompt` to the controlling terminal and reads one line from it with echo off; the line end is
// removed. Echo is restored before returning, and also when a terminating signal arrives meanwhile.
Result<std::string> prompt_password(std::string_view prompt);

}  // namespace qb::auth::detail
