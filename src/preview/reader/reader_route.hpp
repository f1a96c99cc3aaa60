#pragma once

// The reader files as a route handler of the server's router: GET /reader/{*asset}, in the preview stack.

#include "api/http.hpp"

namespace qb::api {
class Router;
}  // namespace qb::api

namespace qb::preview {

// Hands the route's decoded remainder (none for "/reader/" itself, which the table answers 404) and the request's
// headers to serve_reader_asset.
api::Handler reader_asset_route();

// Mounts reader_asset_route at "/reader/{*asset}" and "/reader/", at the root and under /preview, so that the
// page fallback never answers a path below /reader/.
void add_reader_routes(api::Router& router);

}  // namespace qb::preview
