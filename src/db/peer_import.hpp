#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "db/database.hpp"
#include "db/import_input.hpp"

namespace qb {

// Sets the seeder and leecher counts of stored torrents, whatever their source, in one transaction;
// answers the rows changed. Creates no rows.
Result<std::uint64_t> import_peers(const Database& database, ImportInput& input);

}  // namespace qb
