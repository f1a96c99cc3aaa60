/*
 * Takes one discovery from hash to stored torrent: resolve_metadata asks the database whether it
 * is already there, fetches the dictionary from the discovered peers and stores it.
 * fetch_from_peers races the peers in chunks and takes the first success. Database steps run on
 * the blocking executor, each under a permit that is not held during the network phase.
 * InflightSet and RefusedHashes are guarded by their own mutexes because resolvers share them.
 */
#include "metadata/resolver.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/channel.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/spawn.hpp"
#include "common/async/timeout.hpp"
#include "common/log.hpp"
#include "db/preview_bootstrap.hpp"
#include "db/torrent_reads.hpp"
#include "metadata/info_dict.hpp"
#include "metadata/peer_fetch.hpp"

namespace qb {

namespace asio = boost::asio;

namespace {

constexpr std::size_t max_cached_peers = 32;

}  // namespace

// True only for the caller that added the hash. Test and insertion happen under one lock, so two
// callers cannot both claim it.
bool InflightSet::insert(const InfoHash& hash) {
  std::lock_guard lock(mutex_);
  return hashes_.insert(hash).second;
}

void InflightSet::erase(const InfoHash& hash) {
  std::lock_guard lock(mutex_);
  hashes_.erase(hash);
}

bool RefusedHashes::contains(const InfoHash& hash, clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return set_.contains(hash, now);
}

void RefusedHashes::add(const InfoHash& hash, clock::time_point now) {
  std::lock_guard lock(mutex_);
  set_.insert(hash, now);
}

std::size_t InflightSet::Hasher::operator()(const InfoHash& h) const noexcept {
  return std::hash<std::string_view>{}(h.as_bytes());
}

// Works through the peers in chunks, starting the next only when the whole current one has failed.
// With 10 peers, peer_attempts 8 and a concurrency of 3, the chunks are peers 0-2, 3-5 and 6-7,
// and the last two peers are not tried.
asio::awaitable<Result<FetchedMetadata>> fetch_from_peers(std::vector<NetAddress> peers, InfoHash info_hash,
                                                          MetadataConfig config, std::shared_ptr<CrawlerStats> stats,
                                                          std::stop_token stop) {
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(peers.size(), config.peer_attempts));
  peers.resize(count);
  if (peers.empty()) co_return Error("no peers were available for metadata resolution");
  std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(config.peer_attempt_concurrency, count));
  auto executor = co_await asio::this_coro::executor;
  std::optional<Error> last;

  for (std::size_t begin = 0; begin < count; begin += chunk) {
    std::size_t end = std::min(count, begin + chunk);
    // Room for every attempt of the chunk, so a late finisher never waits for a reader that has gone.
    auto results = std::make_shared<async::Channel<Result<FetchedMetadata>>>(end - begin);
    // One source per chunk: stopping it ends the attempts still running once the outcome is
    // settled. They own copies of what they use, so this function can return before they have
    // finished.
    auto cancel = std::make_shared<std::stop_source>();
    for (std::size_t i = begin; i < end; ++i) {
      auto attempt = [peer = peers[i], info_hash, config, stats, results,
                      token = cancel->get_token()]() -> asio::awaitable<void> {
        Result<FetchedMetadata> outcome = Error("metadata peer task failed");
        // An exception becomes an ordinary failed result, because the loop below waits for one
        // result from each attempt.
        try {
          auto fetch = fetch_metadata_from_peer(peer, info_hash, config, stats, token);
          outcome = co_await std::move(fetch);
        } catch (const std::exception& e) {
          outcome = Error(e.what()).context("metadata peer task failed");
        }
        results->try_send(std::move(outcome));
      };
      // Each attempt gets its own strand, which keeps its socket and its deadline handler from
      // running at the same time while the attempts still run in parallel.
      async::spawn_logged(asio::make_strand(executor), std::move(attempt), log::metadata, "metadata peer attempt");
    }
    // Runs at once if the caller has already asked to stop, and is unregistered at the end of each
    // chunk.
    std::stop_callback cancel_with_caller(stop, [cancel] { cancel->request_stop(); });
    for (std::size_t received = begin; received < end; ++received) {
      // Results come in order of completion, not in the order of the peers.
      std::optional<Result<FetchedMetadata>> outcome = co_await results->receive(stop);
      if (!outcome) {
        cancel->request_stop();
        co_return Error("metadata resolution cancelled");
      }
      if (*outcome) {
        cancel->request_stop();
        FetchedMetadata won = std::move(**outcome);
        // The winner keeps its own peer and gains up to 31 others, whether or not they answered,
        // so the list holds at most 32. The search keeps the winner from being listed twice.
        for (std::size_t k = 0; k < peers.size() && k < max_cached_peers - 1; ++k) {
          if (std::find(won.peers.begin(), won.peers.end(), peers[k]) == won.peers.end()) won.peers.push_back(peers[k]);
        }
        co_return won;
      }
      // The bytes matched the info hash, so another peer could only serve the same dictionary; the
      // remaining chunks are skipped.
      if (is_refused_metadata(outcome->error())) {
        cancel->request_stop();
        co_return std::move(*outcome).error();
      }
      last = std::move(*outcome).error();
    }
  }
  // There was at least one peer and each failure sets last, so it holds a value here: the error
  // that arrived last.
  co_return std::move(*last);
}

// The torrent counts as stored once the upsert succeeds. A failure to cache the preview data is
// only logged and leaves the outcome as it is.
Result<IngestOutcome> store_fetched_metadata(const Database& database, const FetchedMetadata& fetched) {
  Result<IngestOutcome> outcome = upsert_torrent(database, fetched.record);
  if (!outcome) return outcome;
  if (Status cached = cache_preview_bootstrap(database, fetched.record.info_hash, fetched.info_bytes, fetched.peers);
      !cached)
    QB_WARN(log::metadata, "could not cache preview bootstrap metadata", {"error", cached.error().message()});
  return outcome;
}

asio::awaitable<void> resolve_metadata(std::shared_ptr<ResolverShared> shared, Discovery discovery, InflightGuard guard,
                                       async::Permit permit, std::stop_token stop) {
  // Declared in this order so the permit goes back first and the hash leaves the in-flight set last.
  InflightGuard held_guard = std::move(guard);
  async::Permit held_permit = std::move(permit);
  const InfoHash hash = discovery.info_hash;

  // A torrent stored with its files needs no network; a failed check just lets the fetch go on.
  {
    // The inner block gives the permit back before the fetch, so slow peers do not hold up other
    // resolvers' database steps.
    std::optional<async::Permit> db_permit = co_await shared->database_permits->acquire(stop);
    if (!db_permit) co_return;
    auto check = [database = shared->database, hash] { return has_metadata(database, hash); };
    bool stored = false;
    try {
      auto checking = async::run_blocking(shared->blocking, check);
      Result<bool> answer = co_await std::move(checking);
      stored = answer && *answer;
    } catch (const std::exception&) {
    }
    if (stored) co_return;
  }

  // Counted only here, so discoveries that were already stored do not appear as attempts.
  CrawlerStats::add(shared->stats->metadata_attempts);
  auto cancel = std::make_shared<std::stop_source>();
  // Awaitables and callbacks are built as named objects first: g++ 12 destroys some temporaries of a
  // full-expression that holds a co_await twice.
  auto cancel_fetch = [cancel] { cancel->request_stop(); };
  auto fetch = fetch_from_peers(std::move(discovery.peers), hash, shared->config, shared->stats, cancel->get_token());
  // Bounds all chunks together, on top of each peer's own timeout: three chunks at 10 seconds per
  // peer could take 30 seconds, and timeout_seconds cuts that short.
  auto timed_fetch =
      async::with_timeout(std::move(fetch), async::deadline_after(config_seconds(shared->config.timeout_seconds)),
                          std::move(cancel_fetch), stop);
  std::optional<Result<FetchedMetadata>> fetched = co_await std::move(timed_fetch);
  cancel->request_stop();
  // Tested before the result, because a fetch ended by shutdown would otherwise look like a
  // timeout or a failure. A dictionary that arrived just before the stop is dropped too.
  if (stop.stop_requested()) co_return;  // shutdown: nothing to count
  if (!fetched) {
    CrawlerStats::add(shared->stats->metadata_failures);
    QB_DEBUG(log::metadata, "metadata resolution timed out");
    co_return;
  }
  if (!*fetched) {
    // Only refusals are remembered. After a timeout or unreachable peers, a later discovery of the
    // same hash may succeed.
    if (is_refused_metadata(fetched->error())) shared->refused->add(hash, RefusedHashes::clock::now());
    CrawlerStats::add(shared->stats->metadata_failures);
    QB_DEBUG(log::metadata, "metadata resolution failed", {"error", fetched->error().message()});
    co_return;
  }

  Result<IngestOutcome> stored = Error("database concurrency limiter closed");
  {
    std::optional<async::Permit> db_permit = co_await shared->database_permits->acquire(stop);
    if (!db_permit) co_return;
    // The closure owns the metadata and its database handle, since it runs on another executor;
    // fetched is moved from after this.
    auto store = [database = shared->database, metadata = std::move(**fetched)] {
      return store_fetched_metadata(database, metadata);
    };
    try {
      auto storing = async::run_blocking(shared->blocking, std::move(store));
      stored = co_await std::move(storing);
    } catch (...) {
      // An exception from the worker becomes an ordinary error, so it is counted and logged below
      // like a failed store.
      stored = Error(exception_text(std::current_exception())).context("database worker failed");
    }
  }
  if (!stored) {
    CrawlerStats::add(shared->stats->metadata_failures);
    QB_WARN(log::metadata, "could not store metadata", {"info_hash", hash.to_hex()},
            {"error", stored.error().message()});
    co_return;
  }
  CrawlerStats::add(shared->stats->metadata_successes);
  CrawlerStats::add(shared->stats->torrents_indexed);
  QB_INFO(log::metadata, "classified DHT discovery", {"info_hash", hash.to_hex()});
}

}  // namespace qb
