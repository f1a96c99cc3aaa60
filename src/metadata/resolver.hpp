#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.hpp"
#include "common/crawler_stats.hpp"
#include "common/info_hash.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "db/ingest.hpp"
#include "dht/discovery.hpp"
#include "metadata/fetched_metadata.hpp"

namespace qb {

// Info hashes with a resolution under way.
class InflightSet {
 public:
  // False when the hash is already there.
  bool insert(const InfoHash& hash);
  void erase(const InfoHash& hash);

 private:
  struct Hasher {
    std::size_t operator()(const InfoHash& h) const noexcept;
  };
  std::mutex mutex_;
  std::unordered_set<InfoHash, Hasher> hashes_;
};

// Removes its hash from the set when it ends, however the resolver holding it ends.
class InflightGuard {
 public:
  InflightGuard(std::shared_ptr<InflightSet> set, const InfoHash& hash) : set_(std::move(set)), hash_(hash) {}
  ~InflightGuard() {
    if (set_) set_->erase(hash_);
  }
  InflightGuard(InflightGuard&& other) noexcept = default;
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  InflightGuard& operator=(InflightGuard&&) = delete;

 private:
  std::shared_ptr<InflightSet> set_;
  InfoHash hash_;
};

// What every resolver shares with the dispatcher.
struct ResolverShared {
  Database database;
  std::shared_ptr<async::Semaphore> database_permits;
  std::shared_ptr<InflightSet> inflight;
  std::shared_ptr<CrawlerStats> stats;
  MetadataConfig config;
  boost::asio::any_io_executor blocking;  // the pool for SQLite work
};

// Tries the first `metadata.peer_attempts` peers, `metadata.peer_attempt_concurrency` at a time; the first
// success wins and cancels the rest of its chunk. The winner's peer list is extended with the first 31
// candidates it lacks. Fails with the error of the attempt that finished last, or "no peers were available
// for metadata resolution". A stop request cancels the running attempts and ends it.
boost::asio::awaitable<Result<FetchedMetadata>> fetch_from_peers(std::vector<NetAddress> peers, InfoHash info_hash,
                                                                 MetadataConfig config,
                                                                 std::shared_ptr<CrawlerStats> stats,
                                                                 std::stop_token stop = {});

// Upserts the record, then caches the info dictionary and its peers for the preview (a failure there is only
// logged). Blocking.
Result<IngestOutcome> store_fetched_metadata(const Database& database, const FetchedMetadata& fetched);

// One discovery from the stored check to the counted, logged outcome. Holds `permit` for its whole life and
// then `guard` a moment longer.
boost::asio::awaitable<void> resolve_metadata(std::shared_ptr<ResolverShared> shared, Discovery discovery,
                                              InflightGuard guard, async::Permit permit, std::stop_token stop = {});

}  // namespace qb
