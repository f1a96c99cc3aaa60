#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/info_hash.hpp"
#include "common/result.hpp"

namespace qb {

struct MagnetLink {
  // The v1 info hashes of the exact-topic fields ("xt=urn:btih:"), in the order given.
  std::vector<InfoHash> info_hashes;
  // The first display name ("dn"), percent-decoded, with invalid UTF-8 replaced.
  std::optional<std::string> display_name;
  // The tracker URLs ("tr", "tr.1", ...), percent-decoded, in the order given.
  std::vector<std::string> trackers;
};

// A small strict reader of "magnet:?" links: parameters separated by "&", each "key=value"; a v1 topic
// holds 40 hexadecimal digits or 32 base32 characters. Other topics and parameters are skipped.
Result<MagnetLink> parse_magnet(std::string_view uri);

}  // namespace qb
