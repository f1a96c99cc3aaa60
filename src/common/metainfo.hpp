#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qb {

// Accepts a bencoded metainfo document whose "info" dictionary describes a v1 torrent the client engine
// can load: read_info_dict's rules with the engine's (a positive piece length, piece hashes that match the
// total size, path components for every file). Refusals read "missing or invalid `<field>` in info dictionary",
// each carrying the `InfoPart` it is about.
Status validate_metainfo(std::string_view torrent_bytes);

// The metainfo document "d4:info<info_bytes>e", checked as validate_metainfo checks it. The info dictionary must
// be all of `info_bytes`: bytes after it would count in their SHA-1 but not in the torrent the engine loads.
Result<std::string> metainfo_from_info(std::string_view info_bytes);

}  // namespace qb
