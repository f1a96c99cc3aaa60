#pragma once

#include "common/result.hpp"
#include "db/connection.hpp"

namespace qb {

// Creates every table, index and trigger of the torrent database and upgrades older layouts (missing
// peer-count columns, full-text update trigger without its change test). Idempotent.
Status migrate_schema(Connection& connection);

}  // namespace qb
