/*
 * Takes discoveries from a channel one at a time and starts a detached resolver coroutine for each
 * one worth fetching. Those without peers, with a refused hash or with a hash already in flight
 * are dropped. A permit is acquired before each start and handed to the resolver, which bounds how
 * many run at once.
 */
#include "metadata/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/semaphore.hpp"
#include "common/async/spawn.hpp"
#include "common/log.hpp"
#include "metadata/open_files.hpp"
#include "metadata/resolver.hpp"

namespace qb {

namespace asio = boost::asio;

asio::awaitable<void> run_metadata_dispatcher(std::shared_ptr<async::Channel<Discovery>> discoveries, Database database,
                                              std::shared_ptr<CrawlerStats> stats, MetadataConfig config,
                                              std::uint64_t refused_ttl_seconds, asio::any_io_executor blocking,
                                              std::stop_token stop, DispatcherHooks hooks) {
  async::Semaphore resolver_permits(static_cast<std::size_t>(apply_open_file_limit(config)));
  // Held by reference count because detached resolvers may outlive this coroutine; all of them
  // must see the same in-flight and refused sets.
  auto shared = std::make_shared<ResolverShared>(ResolverShared{
      std::move(database), std::make_shared<async::Semaphore>(static_cast<std::size_t>(config.database_concurrency)),
      std::make_shared<InflightSet>(), std::move(stats), config, std::move(blocking),
      std::make_shared<RefusedHashes>(refused_ttl_seconds)});
  auto executor = co_await asio::this_coro::executor;
  auto done = [&hooks] {
    if (hooks.discovery_done) hooks.discovery_done();
  };

  while (true) {
    std::optional<Discovery> discovery = co_await discoveries->receive(stop);
    if (!discovery) co_return;
    // The insert comes last because it changes the set: a discovery dropped by an earlier test
    // must not leave its hash marked as in flight.
    if (discovery->peers.empty() || shared->refused->contains(discovery->info_hash, RefusedHashes::clock::now()) ||
        !shared->inflight->insert(discovery->info_hash)) {
      done();
      continue;
    }
    // Takes charge of the hash just inserted, before the wait below can end this coroutine early.
    InflightGuard guard(shared->inflight, discovery->info_hash);
    // While this waits nothing is received, so a saturated fetcher fills the discovery channel.
    std::optional<async::Permit> permit = co_await resolver_permits.acquire(stop);
    // Stopped while waiting: this discovery is given up without a resolver and without the
    // discovery_done hook.
    if (!permit) co_return;
    // The guard and the permit move along, so both last beyond this loop pass.
    auto resolver = [shared, discovery = std::move(*discovery), guard = std::move(guard), permit = std::move(*permit),
                     stop]() mutable {
      return resolve_metadata(shared, std::move(discovery), std::move(guard), std::move(permit), stop);
    };
    // Does not wait for the resolver. An exception from it ends in the log rather than in this
    // loop, and the hook, copied for the handler, runs after success and failure alike.
    asio::co_spawn(executor, std::move(resolver), [hook = hooks.discovery_done](std::exception_ptr error) {
      if (error) async::log_task_failure(log::metadata, "metadata resolver", error);
      if (hook) hook();
    });
  }
}

}  // namespace qb
