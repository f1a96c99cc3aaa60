#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.hpp"

namespace qb::bench {

struct PrefillOptions {
  std::filesystem::path path;  // where the finished database is kept between runs
  std::uint64_t rows = 0;      // corpus torrents 0 .. rows-1
  std::uint64_t seed = 1;
  unsigned threads = 4;  // corpus generating threads
};

struct PrefillReport {
  bool reused = false;  // a finished database of the same rows was found at the path
  double seconds = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // size of the database file
};

// A WAL-mode database with the full schema holding the first `rows` torrents of the corpus, built once and
// kept at `path`. The build writes a sibling file with plain INSERTs in large transactions, without the
// secondary indexes and full-text triggers, then rebuilds the full-text index and lets `migrate_schema`
// create the indexes and triggers again, and renames the file into place.
Result<PrefillReport> ensure_prefilled(const PrefillOptions& options);

}  // namespace qb::bench
