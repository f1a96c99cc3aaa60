/*
 * Derives a torrent's lookup keys from its hashes, v1 first; with neither hash the list is empty.
 */
#include "preview/torrents/detail/torrent_keys.hpp"

#include <string_view>

#include <libtorrent/info_hash.hpp>

#include "common/ascii.hpp"

namespace qb::preview::detail {

std::vector<std::string> torrent_keys(const lt::info_hash_t& hashes) {
  std::vector<std::string> out;
  if (hashes.has_v1()) out.push_back(hex_lower(std::string_view(hashes.v1.data(), hashes.v1.size())));
  if (hashes.has_v2()) {
    std::string truncated = hex_lower(std::string_view(hashes.v2.data(), 20));
    // Skips the truncated v2 hash when it was already reported as v1.
    if (out.empty() || out.front() != truncated) out.push_back(std::move(truncated));
  }
  return out;
}

}  // namespace qb::preview::detail
