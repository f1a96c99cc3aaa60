#pragma once

#include <memory>
#include <string_view>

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

// The preview route group in the lighter layer stack (its streams run for as long as the client reads): every
// route of the preview at the root and under "/preview", and "/preview/healthz" and the page under "/preview" only.
void add_preview_routes(api::Router& router, std::shared_ptr<PreviewState> state, const PreviewExtras& extras = {});

// "/external-stream/<64 digits or a-f>" or the same under "/preview": the preview's stream links.
bool is_stream_link_path(std::string_view path);

// A GET or HEAD of a stream link. Such a request carries its own expiring token instead of credentials, so
// authentication lets it pass (api::AppState::exempt_from_authentication); the route judges the token.
bool is_stream_link_request(const api::Request& request);

}  // namespace qb::preview
