#pragma once

// The query-string reader of the API, for the other route groups (the media preview) that decode queries
// the same way.

#include "api/detail/form.hpp"

namespace qb::api {

using detail::parse_form;
using detail::parse_u64_field;

}  // namespace qb::api
