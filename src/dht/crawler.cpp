/*
 * Runs the DHT side of the program. start_dht binds the socket, connects the shared parts and
 * starts the receive loop, the lookup worker and the crawler. On each tick the crawler asks a few
 * nodes for hash samples; their results return over a channel, nodes go into the shared routing
 * table and new hashes into the queue for the lookup worker. Discoveries leave through the channel
 * handed to the caller. The table is locked by its mutex, while the in-flight, revisit and seen
 * sets belong to the crawler coroutine alone.
 */
#include "dht/crawler.hpp"

#include <algorithm>
#include <optional>
#include <stop_token>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_address.hpp"
#include "common/async/join_set.hpp"
#include "common/async/sleep.hpp"
#include "common/async/spawn.hpp"
#include "common/async/timeout.hpp"
#include "common/log.hpp"
#include "common/rate_limiter.hpp"
#include "common/secure_random.hpp"
#include "dht/announce_token.hpp"
#include "dht/crawl_tick.hpp"
#include "dht/lookup_targets.hpp"
#include "dht/query_responder.hpp"
#include "dht/sampling.hpp"
#include "dht/seen_hash_set.hpp"

namespace qb {

namespace asio = boost::asio;
using asio::ip::udp;
using clock = std::chrono::steady_clock;

namespace {

// Longer waits than this are no different from waiting forever; the cap keeps deadlines representable.
constexpr std::uint64_t max_query_timeout_seconds = std::uint64_t{1} << 31;

// Carries the address along with the outcome, so the crawler knows which in-flight entry to clear.
struct SampleResult {
  NetAddress addr;
  SampleOutcome outcome;
};

// One sampling task; its result always reaches the crawler, so the node's address never stays in flight.
asio::awaitable<void> sample_task(NetAddress addr, std::shared_ptr<DhtSocket> socket, NodeId own_id, NodeId target,
                                  std::stop_token stop, std::shared_ptr<async::Channel<SampleResult>> results) {
  SampleResult result{addr, Error("sampling failed")};
  try {
    auto [sampled, outcome] = co_await sample_node(addr, socket, own_id, target, stop);
    // An exception becomes an ordinary failed outcome here, so the crawler needs only one way to
    // handle errors.
    result.outcome = std::move(outcome);
  } catch (const std::exception& e) {
    result.outcome = Error(e.what());
  }
  results->try_send(std::move(result));
}

// The deadline lies at the end of the clock's range, so in practice the wait ends with the stop
// request. Closing the socket and both queues then passes the stop on to the coroutines that use
// them.
asio::awaitable<void> close_on_stop(std::stop_token stop, std::shared_ptr<DhtSocket> socket,
                                    std::shared_ptr<HashQueue> hashes, std::shared_ptr<DiscoveryChannel> discoveries) {
  co_await async::sleep_until(clock::time_point::max(), stop);
  socket->close();
  hashes->close();
  discoveries->close();
}

}  // namespace

// Looks up the entries one after another. A bad entry or failed lookup is logged and skipped, so
// the result may be empty but one dead router does not hide the others.
asio::awaitable<std::vector<NetAddress>> resolve_bootstrap(std::vector<std::string> routers) {
  udp::resolver resolver(co_await asio::this_coro::executor);
  std::vector<NetAddress> out;
  for (const std::string& entry : routers) {
    // Entries are "host:port"; an IPv6 literal stands in brackets (its addresses are dropped all the same).
    auto parts = split_host_port(entry);
    if (!parts || parts->host.empty() || parts->port == 0) {
      QB_WARN(log::dht, "DHT bootstrap lookup failed", {"host", entry}, {"error", "expected host:port"});
      continue;
    }
    std::string host(parts->host);
    // redirect_error puts a failed lookup in `ec`; without it the co_await would throw and end the
    // whole loop.
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(host, std::to_string(parts->port), udp::resolver::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      QB_WARN(log::dht, "DHT bootstrap lookup failed", {"host", host}, {"error", ec.message()});
      continue;
    }
    // One name can have several addresses, and each IPv4 one is kept.
    for (const auto& r : results)
      if (r.endpoint().address().is_v4()) out.push_back(from_udp(r.endpoint()));
  }
  co_return out;
}

// One loop does two jobs in turn: it takes in finished samples as they arrive, and starts new ones
// when the tick is due. Since only this coroutine touches its local sets, they need no lock.
asio::awaitable<void> run_crawler(DhtConfig config, std::shared_ptr<DhtSocket> socket,
                                  std::shared_ptr<SharedRoutingTable> table, std::shared_ptr<HashQueue> hashes,
                                  std::shared_ptr<CrawlerStats> stats, NodeId own_id, std::stop_token stop) {
  auto executor = co_await asio::this_coro::executor;
  const std::vector<NetAddress> bootstrap = co_await resolve_bootstrap(config.bootstrap_routers);
  // Awaited before the loop, so that the first tick can already find nodes in the table.
  co_await refresh_from_bootstrap(socket, table, bootstrap, own_id, stats, stop);

  const auto period = crawl_tick_period(config.crawl_interval_millis);
  // Raised to at least 1 for the channel and the table search. The tick budget uses the setting
  // itself, so 0 still starts no samples.
  const std::size_t concurrency =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(config.query_concurrency, 1, max_lookup_concurrency));
  // Declared before the task set, so that the tasks the set abandons on exit still find it.
  auto results = std::make_shared<async::Channel<SampleResult>>(concurrency);
  async::JoinSet sample_tasks;
  // Addresses with a sampling task under way. An entry is added when the task is spawned and
  // removed when its result is read, so the size is also the number of running samples for the
  // budget.
  AddressSet in_flight;
  RevisitMap revisit;
  SeenHashSet seen(config.seen_hash_capacity, seen_hash_ttl_seconds(config.seen_hash_ttl_hours));
  const AddressFamilies reachable = socket->families();
  auto last_refresh = clock::now();
  // Already due, so the first tick comes without a wait.
  auto next_tick = clock::now();

  while (!stop.stop_requested()) {
    std::optional<SampleResult> done;
    // With nothing in flight no result can arrive, and waiting for the tick is enough. Otherwise
    // the wait ends at a result, the tick time or a stop.
    if (!in_flight.empty())
      done = co_await async::receive_until(*results, next_tick, stop);
    else
      co_await async::sleep_until(next_tick, stop);

    if (done) {
      auto now = clock::now();
      // From here on the revisit time set in each branch below keeps the node from being asked
      // again at once.
      in_flight.erase(done->addr);
      if (auto* samples = std::get_if<SampleResponse>(&done->outcome)) {
        CrawlerStats::add(stats->samples_received);
        CrawlerStats::add(stats->hashes_sampled, samples->samples.size());
        revisit.set(done->addr, sample_revisit_time(now, samples->interval, config.sample_revisit_min_seconds));
        add_routable_nodes(*table, std::move(samples->nodes), *stats);
        for (const InfoHash& h : samples->samples) {
          // A hash the set still remembers is dropped here, so it costs no second lookup.
          if (!seen.insert(h, now)) continue;
          CrawlerStats::add(stats->hashes_unique);
          SampledHash item{std::nullopt, h};
          // The source is known only when the answer carried a node id; otherwise the hash is
          // queued without one.
          if (samples->id) item.source = DhtNode{done->addr, *samples->id};
          // Waits while the queue is full, and the whole loop with it: back-pressure from the lookups.
          bool queued = co_await hashes->send(std::move(item), stop);
          // The hash was not taken, through a stop or a closed queue, so further sampling would
          // serve nothing.
          if (!queued) co_return;
        }
      } else if (auto* nodes = std::get_if<std::vector<DhtNode>>(&done->outcome)) {
        // The node gave other nodes but no samples. The nodes are still of use, while the node
        // itself waits 30 seconds like one that failed.
        add_routable_nodes(*table, std::move(*nodes), *stats);
        revisit.set(done->addr, now + failed_node_pause);
      } else {
        revisit.set(done->addr, now + failed_node_pause);
      }
      // Goes straight back to waiting, so a result does not start new samples by itself.
      continue;
    }

    auto now = clock::now();
    // The wait can also end without a result before the tick is due, so the time is checked again.
    if (now < next_tick || stop.stop_requested()) continue;
    // A late tick moves the later ones back instead of firing a burst.
    next_tick = now + period;

    // The loop stands still during the refresh, and finished samples wait in the channel. The 300
    // seconds then count from the end of the refresh.
    if (now - last_refresh >= bootstrap_refresh_age) {
      co_await refresh_from_bootstrap(socket, table, bootstrap, own_id, stats, stop);
      last_refresh = clock::now();
    }
    std::size_t budget = crawl_tick_budget(config.query_concurrency, in_flight.size());
    if (budget == 0) continue;
    // A new random target on each tick leads the crawl to a different part of the id space.
    NodeId target = random_node_id();
    std::vector<DhtNode> closest;
    {
      // The block copies the nodes out and releases the mutex. No co_await may stand inside it:
      // the coroutine could resume on another thread with the lock still held.
      std::lock_guard lock(table->mutex);
      closest = table->table.closest(target, concurrency);
    }
    // Read again because the refresh above may have taken a while.
    now = clock::now();
    // Limited to 256 steps, so a large map cannot hold up a tick.
    revisit.prune(now, revisit_prune_steps);
    for (const NetAddress& addr : pick_sample_nodes(closest, budget, in_flight, revisit, now, reachable)) {
      // Marked here and not in the task, so the next tick sees the address even if the task has
      // not begun.
      in_flight.insert(addr);
      // Tasks get the stop token of the set, not `stop`, and so end together with the set.
      sample_tasks.spawn(executor, sample_task(addr, socket, own_id, target, sample_tasks.stop_token(), results),
                         log::dht, "DHT sample");
    }
  }
}

// Binding comes first, so a failure there returns before any coroutine is started. The socket,
// table and queues are shared pointers because the coroutines and the query handler go on using
// them after this function returns.
Result<std::shared_ptr<DiscoveryChannel>> start_dht(const asio::any_io_executor& executor, const DhtConfig& config,
                                                    std::shared_ptr<CrawlerStats> stats, std::stop_token stop) {
  DhtSocket::Options options;
  options.query_timeout = std::chrono::seconds(
      static_cast<std::int64_t>(std::min(config.query_timeout_seconds, max_query_timeout_seconds)));
  options.queries_per_second = static_cast<double>(config.outbound_queries_per_second);
  auto bound = DhtSocket::bind(executor, config.bind, options, stats);
  if (!bound) return std::move(bound).error().context("failed to start DHT listener");
  std::shared_ptr<DhtSocket> socket = std::move(*bound);

  const NodeId own_id = make_node_id();
  auto table = std::make_shared<SharedRoutingTable>(own_id);
  // Set before the table is given to the handler and the coroutines, so no lock is needed yet.
  table->reachable = socket->families();
  watch_query_outcomes(*socket, table);
  std::shared_ptr<RateLimiter> limiter = RateLimiter::for_dht(config.packets_per_minute, config.burst);
  // Drawn anew on each call, so tokens issued before a restart no longer match.
  const TokenSecret secret = secure_random_array<32>();
  auto discoveries = std::make_shared<DiscoveryChannel>(config.discovery_queue);
  auto hashes = std::make_shared<HashQueue>(config.hash_queue);

  QueryResponder responder;
  // Limits go by address without the port, so a host gains nothing by changing ports. IPv4 uses a
  // key of 4 bytes and IPv6 one of 16.
  responder.admit = [limiter](const IpAddress& ip) {
    auto now = RateLimiter::Clock::now();
    if (ip.v6) return limiter->check(ip.bytes, now);
    return limiter->check(std::array<std::uint8_t, 4>{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}, now);
  };
  responder.table = table;
  responder.stats = stats;
  // The handler cannot wait, so a discovery that finds the queue full is refused and the responder
  // gets false.
  responder.offer_discovery = [discoveries](Discovery d) {
    return discoveries->try_send(std::move(d)) == async::TrySend::sent;
  };
  responder.token_secret = secret;
  responder.own_id = own_id;
  socket->set_query_handler(std::make_shared<const QueryHandler>(
      [responder = std::move(responder)](const KrpcMessage& query, const NetAddress& source) {
        // The window is taken afresh for each query; a value captured at the start would soon make
        // tokens go stale.
        return answer_query(responder, query, source, current_token_window());
      }));

  if (log::enabled(log::Level::info, log::dht)) {
    auto address = socket->local_address();
    if (!address)
      return std::move(address)
          .error()
          .context("DHT socket has no local address")
          .context("failed to start DHT listener");
    QB_INFO(log::dht, "DHT listener started", {"address", address->to_string()});
  }
  // Started only after the handler is set, so the first packet received already finds it.
  socket->spawn_receive_loop();
  // The worker gets no stop token. A stop reaches it through the socket and the queues that
  // close_on_stop closes.
  async::spawn_logged(executor, run_lookup_worker(config, hashes, socket, table, discoveries, stats, own_id), log::dht,
                      "DHT lookup worker");
  async::spawn_logged(executor, run_crawler(config, socket, table, hashes, stats, own_id, stop), log::dht,
                      "DHT crawler");
  // A token without a source can never be triggered, and the task would then wait for nothing.
  if (stop.stop_possible())
    async::spawn_logged(executor, close_on_stop(stop, socket, hashes, discoveries), log::dht, "DHT shutdown");
  return discoveries;
}

}  // namespace qb
