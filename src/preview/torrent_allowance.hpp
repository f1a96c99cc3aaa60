#pragma once

// Which rate-limit allowance a request about a torrent spends.

#include "api/router.hpp"
#include "preview/preview_state.hpp"

namespace qb::preview {

// `reading` for a request whose query names a torrent that is already running with its metadata: a stream of it
// only reads, and its status only reads the engine's figures (a page polls it while a file is open). `main` when it
// would create an entry or resolve the torrent, and for anything it cannot name.
api::Allowance torrent_allowance(const PreviewState& state, const api::Request& request);
// The same for a stream link's stream, by the torrent the link names.
api::Allowance external_stream_allowance(const PreviewState& state, const api::Request& request);

}  // namespace qb::preview
