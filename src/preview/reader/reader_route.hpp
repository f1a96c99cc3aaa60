#pragma once

// The reader files as a route handler of the server's router: GET /reader/{*asset}, in the preview stack.

#include "api/http.hpp"

namespace qb::preview {

// Hands the route's decoded remainder (none for "/reader/" itself, which the table answers 404) and the request's
// headers to serve_reader_asset.
api::Handler reader_asset_route();

}  // namespace qb::preview
