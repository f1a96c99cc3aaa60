#pragma once

#include <string>
#include <vector>

#include "common/net_address.hpp"
#include "db/ingest.hpp"

namespace qb {

// A verified info dictionary with its record and the peers known to serve it.
struct FetchedMetadata {
  IngestRecord record;
  std::string info_bytes;  // exactly as received; their SHA-1 is the info hash
  std::vector<NetAddress> peers;
};

}  // namespace qb
