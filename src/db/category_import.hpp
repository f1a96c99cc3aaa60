#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "db/database.hpp"
#include "db/import_input.hpp"

namespace qb {

// Gives imported summaries without files that are still `unknown` the category of their line, in one
// transaction with the full-text index rebuilt once; answers the rows changed. Other torrents stay as they are.
Result<std::uint64_t> import_categories(const Database& database, ImportInput& input);

}  // namespace qb
