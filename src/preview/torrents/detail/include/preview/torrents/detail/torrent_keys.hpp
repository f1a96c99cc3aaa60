#pragma once

#include <string>
#include <vector>

#include <libtorrent/fwd.hpp>

namespace qb::preview::detail {

// The keys (40 lower-case hex digits) an engine torrent may be tracked under, from the hashes libtorrent reports for
// it: its v1 hash, then its v2 hash truncated to 20 bytes. A magnet's btih may be that truncated v2 hash (BEP 52
// names a v2 torrent so wherever a 20-byte hash goes); libtorrent then reports it as the v1 hash until the metadata
// comes, and the real v1 and v2 hashes after.
std::vector<std::string> torrent_keys(const lt::info_hash_t& hashes);

}  // namespace qb::preview::detail
