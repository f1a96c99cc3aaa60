#pragma once

// Which rate-limit allowance a request for a torrent's bytes spends.

#include "api/router.hpp"
#include "preview/preview_state.hpp"

namespace qb::preview {

// `reading` for a stream (or a stream link's stream) of a torrent that is already running with its metadata: it
// only reads. `main` when it would create an entry or resolve the torrent, and for anything it cannot name.
api::Allowance stream_allowance(const PreviewState& state, const api::Request& request);
api::Allowance external_stream_allowance(const PreviewState& state, const api::Request& request);

}  // namespace qb::preview
