#pragma once

#include <cstdint>

#include "config/config.hpp"

namespace qb {

// Descriptors kept free for everything else the process holds: HTTP clients, SQLite files, the preview.
inline constexpr std::uint64_t open_files_reserve = 1024;

struct OpenFilePlan {
  std::uint64_t needed = 0;       // descriptors the configured concurrency can hold at once, plus the reserve
  std::uint64_t soft_limit = 0;   // the soft limit to set (unchanged when it already suffices)
  std::uint64_t concurrency = 0;  // resolvers to run: `metadata.concurrency`, or fewer when the hard limit is short
};

// Every resolver holds up to min(peer_attempt_concurrency, peer_attempts) sockets and each database step up to
// two SQLite connections of a few files each. Below the reserve's double, the reserve shrinks to half the limit.
OpenFilePlan plan_open_files(const MetadataConfig& config, std::uint64_t soft, std::uint64_t hard);

// Raises the soft open-file limit as the plan says, logs what it did, and answers the resolver concurrency to
// use.
std::uint64_t apply_open_file_limit(const MetadataConfig& config);

}  // namespace qb
