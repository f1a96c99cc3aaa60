#pragma once

#include <string>
#include <vector>

#include "db/ingest.hpp"
#include "dht/net_address.hpp"

namespace qb {

// A verified info dictionary with its record and the peers known to serve it.
struct FetchedMetadata {
  IngestRecord record;
  std::string info_bytes;  // exactly as received; their SHA-1 is the info hash
  std::vector<NetAddress> peers;
};

}  // namespace qb
