#pragma once

#include <memory>

#include "api/http.hpp"
#include "api/router.hpp"
#include "preview/preview_state.hpp"

namespace qb::preview {

// Handlers that other parts of the preview supply; a route whose handler is empty is not registered.
struct PreviewExtras {
  api::Handler page;          // GET /preview and /preview/
  api::Handler reader_asset;  // GET /reader/{*asset} (the asset path as the route's one parameter) and /reader/
  api::AllowanceRule reader_asset_allowance;  // of GET /reader/{*asset}
};

// The preview route group in the preview layer stack: every route of the preview at the root and under
// "/preview", and "/preview/healthz" and the page under "/preview" only.
void add_preview_routes(api::Router& router, std::shared_ptr<PreviewState> state, const PreviewExtras& extras = {});

}  // namespace qb::preview
