#pragma once

#include <string>

namespace qb::api::detail {

// A random UUID version 4 in its 36-character hyphenated lower-case form.
std::string new_request_id();

}  // namespace qb::api::detail
