#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "common/crawler_stats.hpp"
#include "common/info_hash.hpp"
#include "common/net_address.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "metadata/fetched_metadata.hpp"

namespace qb {

// Whole seconds from the configuration as a steady-clock duration; a value too large for the clock becomes
// the largest duration, which the deadlines treat as none.
std::chrono::steady_clock::duration config_seconds(std::uint64_t seconds);

// One metadata attempt: connects to `peer`, downloads the info dictionary of `info_hash` with the extension
// protocol and ut_metadata, checks its SHA-1 and turns it into a record. Counts `metadata_peer_attempts`
// first. The whole attempt runs under `metadata.peer_timeout_seconds`; a stop request ends it at once.
// Run it on a strand: its socket is closed from the deadline's handler on the coroutine's executor.
boost::asio::awaitable<Result<FetchedMetadata>> fetch_metadata_from_peer(NetAddress peer, InfoHash info_hash,
                                                                         MetadataConfig config,
                                                                         std::shared_ptr<CrawlerStats> stats,
                                                                         std::stop_token stop = {});

}  // namespace qb
