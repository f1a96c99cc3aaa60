#pragma once

#include "common/result.hpp"
#include "db/connection.hpp"

namespace qb {

// Creates every table, index and trigger of the torrent database and upgrades older layouts (missing
// peer-count columns, full-text update trigger without its change test). Idempotent.
Status migrate_schema(Connection& connection);

// Bulk writers drop the three full-text triggers of `torrents` and rebuild the index once at the end instead of
// row by row. Dropping fails when one of them is missing; creating restores the schema's definitions.
Status drop_fts_triggers(Connection& connection);
Status create_fts_triggers(Connection& connection);
// Re-indexes every row of `torrents` in the full-text index.
Status rebuild_fts_index(Connection& connection);

}  // namespace qb
