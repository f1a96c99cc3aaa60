#pragma once

// The reader files as a route handler of the server's router: GET /reader/{*asset}, in the preview stack.

#include "api/http.hpp"
#include "api/router.hpp"

namespace qb::preview {

// Hands the route's decoded remainder (none for "/reader/" itself, which the table answers 404) and the request's
// headers to serve_reader_asset.
api::Handler reader_asset_route();

// A file of the table is read from memory (`reading`); any other path under /reader/ spends the main allowance, so
// that made-up paths cannot stand in for files.
api::Allowance reader_asset_allowance(const api::Request& request);

}  // namespace qb::preview
