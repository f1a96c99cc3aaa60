/*
 * Chooses the rate-limit allowance of a request by finding the magnet it is about, from the query
 * or from a stored stream link, and asking whether that torrent is already active. Each step that
 * fails to produce a magnet falls back to `main`.
 */
#include "preview/torrent_allowance.hpp"

#include "preview/preview_query.hpp"

namespace qb::preview {

namespace {

api::Allowance allowance_of(const PreviewState& state, std::string_view magnet) {
  return has_active_torrent(state.torrents, magnet) ? api::Allowance::reading : api::Allowance::main;
}

}  // namespace

api::Allowance torrent_allowance(const PreviewState& state, const api::Request& request) {
  auto query = read_preview_query(request.query);
  if (!query) return api::Allowance::main;
  auto source = select_source(*query);
  if (!source) return api::Allowance::main;
  auto magnet = normalize_source(*source);
  if (!magnet) return api::Allowance::main;
  return allowance_of(state, *magnet);
}

// Takes the token from the route's first parameter and looks it up at the torrents' own clock; a
// token with no link found spends `main`.
api::Allowance external_stream_allowance(const PreviewState& state, const api::Request& request) {
  if (request.params.empty()) return api::Allowance::main;
  auto link = state.links->lookup(request.params.front(), state.torrents.now());
  if (!link) return api::Allowance::main;
  return allowance_of(state, link->source);
}

}  // namespace qb::preview
