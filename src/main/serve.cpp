#include "main/serve.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/app_state.hpp"
#include "api/http_service.hpp"
#include "api/router.hpp"
#include "api/stats_cache.hpp"
#include "auth/auth_state.hpp"
#include "common/async/channel.hpp"
#include "common/async/join_set.hpp"
#include "common/async/sleep.hpp"
#include "common/async/timeout.hpp"
#include "common/crawler_stats.hpp"
#include "common/log.hpp"
#include "common/rate_limiter.hpp"
#include "common/utf8.hpp"
#include "dht/crawl_tick.hpp"
#include "dht/crawler.hpp"
#include "main/workers.hpp"
#include "metadata/dispatcher.hpp"
#include "preview/page/preview_page.hpp"
#include "preview/preview_state.hpp"
#include "preview/reader/reader_route.hpp"
#include "preview/routes.hpp"
#include "search/refresh.hpp"

namespace qb {

namespace asio = boost::asio;

namespace {

constexpr std::size_t blocking_threads = 64;
constexpr auto background_task_drain = std::chrono::seconds(10);
constexpr auto preview_shutdown_limit = std::chrono::seconds(15);

// SIGINT or SIGTERM. Every listener is its own signal set, so one signal wakes all of them.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(const asio::any_io_executor& executor) : signals_(executor) {
    boost::system::error_code ec;
    signals_.add(SIGTERM, ec);
    if (ec) {
      std::fprintf(stderr, "SIGTERM handler should install: %s\n", ec.message().c_str());
      std::abort();
    }
    signals_.add(SIGINT, ec);
    interrupt_missing_ = static_cast<bool>(ec);  // then the shutdown begins at once
  }

  void cancel() {
    boost::system::error_code ec;
    signals_.cancel(ec);
  }

  asio::awaitable<void> wait() {
    if (interrupt_missing_) co_return;
    boost::system::error_code ec;
    co_await signals_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::signal_set signals_;
  bool interrupt_missing_ = false;
};

// A shorter life for remembered logins, for tests of the real executable that cannot wait a minute for one to
// lapse: whole milliseconds from 1 to 60000 in this variable; anything else keeps the minute. It can only shorten
// the time, which costs more password checks and never lets more through.
constexpr const char* login_lifetime_variable = "QUILLBARROW_TEST_LOGIN_LIFETIME_MS";

std::optional<std::chrono::steady_clock::duration> login_lifetime_for_tests() {
  const char* value = std::getenv(login_lifetime_variable);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  unsigned milliseconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  if (error != std::errc() || end != text.data() + text.size() || milliseconds < 1 || milliseconds > 60000)
    return std::nullopt;
  return std::chrono::milliseconds(milliseconds);
}

struct ServerEnd {
  bool grace_expired = false;
  std::optional<std::string> server_error;
};

// What the serving tasks share; they hold it by reference count, since they may outlive serve().
struct Session {
  Session(const asio::any_io_executor& executor, std::shared_ptr<api::HttpService> http)
      : server_signal(executor), drain_signal(executor), http(std::move(http)) {}
  ShutdownSignal server_signal;
  ShutdownSignal drain_signal;
  std::shared_ptr<api::HttpService> http;
  std::stop_source server_stop;
  std::stop_source drain_stop;
  async::Channel<ServerEnd> ends{2};
};

// `forced` is set when the grace period ran out and the server was stopped anyway.
asio::awaitable<Status> serve(Config config, Database db, ServeHooks hooks, asio::any_io_executor blocking,
                              asio::any_io_executor io, std::shared_ptr<std::atomic<bool>> forced) {
  auto executor = co_await asio::this_coro::executor;

  // Authentication comes first: a bad password file stops the server before anything starts.
  auto auth_state = QB_CO_TRY(auth::load_auth(config.auth, login_lifetime_for_tests()));

  auto admin_token = read_admin_token(config.server.admin_token_env);
  async::JoinSet owned_tasks;
  auto crawler_stats = std::make_shared<CrawlerStats>();
  // The DHT's tasks live as long as the server: stopping them on every way out lets the runtime run dry.
  std::stop_source dht_stop;
  struct StopOnExit {
    std::stop_source& source;
    ~StopOnExit() { source.request_stop(); }
  } stop_dht_on_exit{dht_stop};
  std::shared_ptr<DiscoveryChannel> discoveries;
  if (config.dht.enabled) {
    auto started = start_dht(io, config.dht, crawler_stats, dht_stop.get_token());
    if (!started) co_return std::move(started).error();
    discoveries = std::move(*started);
    // On the workers themselves, not on this strand: resolvers and their peer attempts run in parallel.
    owned_tasks.spawn(
        io,
        [discoveries, db, crawler_stats, metadata = config.metadata,
         refused_ttl = seen_hash_ttl_seconds(config.dht.seen_hash_ttl_hours), blocking,
         stop = owned_tasks.stop_token()] {
          return run_metadata_dispatcher(discoveries, db, crawler_stats, metadata, refused_ttl, blocking, stop);
        },
        log::metadata, "metadata dispatcher");
  }

  // What the HTTP layer serves.
  auto rate_limiter = RateLimiter::for_http(config.server.requests_per_minute, config.server.burst);
  auto reading_limiter = RateLimiter::for_http_reading(config.server.requests_per_minute, config.server.burst);
  auto stats_cache = std::make_shared<api::DatabaseStatsCache>();
  api::AppState state{.db = db,
                      .rate_limiter = rate_limiter,
                      .reading_limiter = reading_limiter,
                      .crawler_stats = crawler_stats,
                      .stats_cache = stats_cache,
                      .admin_token = admin_token,
                      .auth_state = auth_state,
                      .exempt_from_authentication = preview::is_stream_link_request,
                      .blocking = blocking};
  if (hooks.now) state.now = hooks.now;
  auto router = api::build_router(config, state);
  // Bound before the preview takes its folder: a second serve on the same port ends here, having touched nothing.
  auto http = QB_CO_TRY(api::HttpService::bind(io, config.server, router));

  // The media preview: its folder's lock, leftovers, its two tickers. They end when serve ends, so that the runtime
  // can run dry. Nothing is served before its routes are in.
  auto started_preview = co_await preview::start_preview(config.preview, db, io, blocking);
  if (!started_preview) co_return std::move(started_preview).error().context("failed to initialize preview streaming");
  std::shared_ptr<PreviewState> preview_state = std::move(*started_preview);
  struct StopPreviewTasks {
    std::shared_ptr<PreviewState> state;
    ~StopPreviewTasks() { state->tasks_stop->request_stop(); }
  } stop_preview_tasks{preview_state};
  preview::add_preview_routes(
      *router, preview_state,
      preview::PreviewExtras{preview::preview_page, preview::reader_asset_route(), preview::reader_asset_allowance});
  QB_INFO(log::api, "quillbarrow listening", {"address", config.server.bind.to_string()},
          {"dht", config.dht.enabled ? "true" : "false"});

  owned_tasks.spawn(
      executor, [db, blocking, stop = owned_tasks.stop_token()] { return wal_checkpoint_worker(db, blocking, stop); },
      log::api, "wal checkpoint worker");
  if (db.search_slot()) {
    // The refresh's own stop ends a fold or a long catch-up between batches: shutdown never waits for a build.
    auto refresh = std::make_shared<SearchRefresh>(db, default_search_index_path(config.database), hooks.search_fold,
                                                   owned_tasks.stop_token());
    owned_tasks.spawn(
        executor,
        [refresh, blocking, stop = owned_tasks.stop_token()] {
          return search_refresh_worker([refresh] { return refresh->run(SteadyClock::now()); }, blocking, stop);
        },
        log::api, "search refresh worker");
  }

  auto session = std::make_shared<Session>(executor, http);

  async::JoinSet serving;
  serving.spawn(
      executor,
      [session]() -> asio::awaitable<void> {
        co_await session->server_signal.wait();
        session->server_stop.request_stop();
      },
      log::api, "shutdown signal");
  serving.spawn(
      executor,
      [session]() -> asio::awaitable<void> {
        ServerEnd end;
        try {
          co_await session->http->run(session->server_stop.get_token());
        } catch (const std::exception& e) {
          end.server_error = e.what();
        }
        session->ends.try_send(std::move(end));
      },
      log::api, "HTTP server");
  serving.spawn(
      executor,
      [session, grace = hooks.shutdown_grace]() -> asio::awaitable<void> {
        co_await session->drain_signal.wait();
        QB_INFO(log::api, "shutdown signal received; draining for up to 30s");
        if (co_await async::sleep_for(grace, session->drain_stop.get_token()))
          session->ends.try_send(ServerEnd{true, std::nullopt});
      },
      log::api, "shutdown drain");
  if (hooks.on_serving) hooks.on_serving(http->port());

  auto end = co_await session->ends.receive();
  Status result;
  if (end && !end->grace_expired) {
    session->drain_stop.request_stop();
    if (end->server_error) result = Error(*end->server_error).context("HTTP server failed");
    auto stopped = co_await async::within(preview::shutdown_preview_state(preview_state), preview_shutdown_limit,
                                          log::preview, "preview step");
    if (!stopped) QB_WARN(log::api, "preview shutdown timed out; exiting anyway");
  } else {
    QB_WARN(log::api, "shutdown grace expired; forcing exit");
    forced->store(true);
    co_await session->http->close_all();
  }
  owned_tasks.abort();
  session->server_signal.cancel();
  session->drain_signal.cancel();
  co_return result;
}

}  // namespace

std::shared_ptr<const std::string> read_admin_token(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return nullptr;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return nullptr;
  return std::make_shared<const std::string>(value);
}

Status run_server(Config config, Database db, ServeHooks hooks) {
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  // Coroutines still suspended when an io_context is destroyed cannot be torn down safely with this Asio:
  // the server lets every task finish, and a runtime that does not run dry in time is left to the process.
  auto io = std::make_unique<asio::io_context>(static_cast<int>(threads));
  asio::thread_pool blocking(blocking_threads);
  std::optional<Status> result;
  auto forced = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable finished;
  asio::co_spawn(
      asio::make_strand(*io),
      serve(std::move(config), std::move(db), std::move(hooks), blocking.get_executor(), io->get_executor(), forced),
      [&](std::exception_ptr error, Status status) {
        std::lock_guard lock(mutex);
        if (error) {
          result = Error(exception_text(error)).context("HTTP server failed");
        } else {
          result = std::move(status);
        }
        finished.notify_all();
      });
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io->run(); });
  bool drained = false;
  {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return result.has_value(); });
    lock.unlock();
    // Every task was asked to stop; give the ones finishing a blocking job a moment to end. After a forced
    // stop the grace period is spent: the process ends now, whatever still runs.
    if (!forced->load()) {
      auto deadline = std::chrono::steady_clock::now() + background_task_drain;
      while (!io->stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    drained = io->stopped();
  }
  if (!drained) io->stop();
  for (auto& worker : workers) worker.join();
  blocking.stop();
  blocking.join();
  if (!drained) (void)io.release();
  return std::move(*result);
}

}  // namespace qb
