#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "db/connection.hpp"

namespace qb {

// Writes the torrents [0, count) of the benchmark corpus `seed` into the `torrents` table of a migrated
// database, with their file paths as the upsert stores them, and brings the full-text index up to date.
// The full-text triggers are set aside while the rows go in and the index is rebuilt once at the end, which
// is much faster than row-by-row indexing; the triggers are restored exactly as they were.
Status load_corpus(Connection& connection, std::uint64_t seed, std::uint64_t count, unsigned threads);

}  // namespace qb
