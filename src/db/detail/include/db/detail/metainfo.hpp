#pragma once

#include <string_view>

#include "common/result.hpp"

namespace qb {

// Accepts a bencoded metainfo document whose "info" dictionary describes a v1 torrent the client engine
// can load: a name, a positive piece length, piece hashes that match the total size, and either one
// length or a non-empty list of files with lengths and paths.
Status validate_metainfo(std::string_view torrent_bytes);

}  // namespace qb
