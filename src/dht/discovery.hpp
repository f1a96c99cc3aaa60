#pragma once

#include <optional>
#include <vector>

#include "db/info_hash.hpp"
#include "dht/dht_node.hpp"
#include "dht/net_address.hpp"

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
