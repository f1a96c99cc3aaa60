#pragma once

// The reader files below /reader/ (and /preview/reader/) on the server's router, in the preview stack.

#include "api/http.hpp"

namespace qb::api {

// GET /reader/{*asset}: hands the decoded remainder and the request's headers to the reader table.
Handler reader_asset_route();

}  // namespace qb::api
