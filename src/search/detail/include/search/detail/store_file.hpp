#pragma once

#include <string>

#include "search/index.hpp"

namespace qb {

// The body of a snapshot, encoded as the file holds it (without magic and digest); for tests.
std::string encode_snapshot_body(const Snapshot& snapshot);

}  // namespace qb
