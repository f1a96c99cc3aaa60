#pragma once

#include <optional>
#include <vector>

#include "common/info_hash.hpp"
#include "common/net_address.hpp"
#include "dht/dht_node.hpp"

namespace qb {

// An info hash with the peers known to hold it: what the crawler hands to the metadata fetcher.
struct Discovery {
  InfoHash info_hash;
  std::vector<NetAddress> peers;  // no duplicates, no particular order
};

// A hash sampled from a node, queued for a peer lookup; `source` is the node that listed it, when its reply carried
// a valid id.
struct SampledHash {
  std::optional<DhtNode> source;
  InfoHash info_hash;
};

}  // namespace qb
