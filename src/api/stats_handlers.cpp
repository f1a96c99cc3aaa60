/*
 * Serves database counts, search index status, crawler numbers and a health reply. The database
 * counts come from the stats cache: a request takes what the cache holds, and the one told to
 * start a refresh spawns it and answers without waiting for it. The refresh counts on the blocking
 * pool and hands its outcome back to the cache. The other handlers build their replies directly,
 * with no blocking job.
 */
#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/api_error.hpp"
#include "api/crawler_metrics.hpp"
#include "api/handlers.hpp"
#include "api/stats_cache.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/spawn.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "db/torrent_reads.hpp"
#include "search/status.hpp"

namespace qb::api {

namespace asio = boost::asio;

// Both kinds of failure are logged and then still reach finish_refresh, with no counts. That call
// must follow each started refresh, because the cache starts no other until it comes. The state is
// taken by value, since this coroutine can outlive the request that spawned it.
asio::awaitable<void> refresh_database_stats(AppState state) {
  auto job = [db = state.db] { return database_stats(db); };
  auto task = async::blocking_task(state.blocking, std::move(job));
  auto result = co_await std::move(task);
  std::optional<DatabaseStats> stats;
  if (!result) {
    QB_ERROR(log::api, "database statistics task failed", {"error", result.error().message()});
  } else if (!*result) {
    QB_ERROR(log::api, "database statistics refresh failed", {"error", result->error().message()});
  } else {
    stats = **result;
  }
  state.stats_cache->finish_refresh(stats, state.now());
}

asio::awaitable<Response> database_stats_handler(AppState state, RequestPtr) {
  auto visit = state.stats_cache->visit(state.now());
  if (visit.start_refresh) {
    auto executor = co_await asio::this_coro::executor;
    // This request still answers with the counts it read above; only later visits see the new
    // ones. When the last refresh is 60 seconds old, the reply carries those minute-old counts.
    async::spawn_logged(executor, refresh_database_stats(state), log::api, "database statistics refresh");
  }
  // Happens only until the first refresh succeeds. After that, old counts are served even while
  // refreshes fail.
  if (!visit.stats)
    co_return error_response({"database statistics are warming up; retry shortly", http::status::service_unavailable});
  co_return json_response(http::status::ok,
                          fmt::format(R"({{"torrents":{},"files":{},"database_bytes":{}}})", visit.stats->torrents,
                                      visit.stats->files, visit.stats->database_bytes));
}

namespace {

// The body of /api/v1/search/stats.
std::string search_status_json(const Database& db) {
  const SearchStatus status = search_index_status(db.search_slot());
  const auto& c = status.counters;
  // Takes a pointer to a member, so one lambda reads each counter. Without counters the value is
  // null rather than 0, which tells "not known" from "empty".
  auto number = [&](auto field) { return c ? fmt::to_string((*c).*field) : std::string("null"); };
  // The failure of the last fold only while there is one, so that a healthy store answers the usual seven keys.
  const std::string error = status.error ? R"(,"error":)" + quote_json_string(*status.error) : std::string();
  // Doubled braces are fmt's escape for literal ones. The last placeholder takes the error with
  // its own leading comma, or nothing, so the object stays valid JSON either way.
  return fmt::format(R"({{"state":"{}","documents":{},"terms":{},"revision":{},"overlay_documents":{},)"
                     R"("estimated_memory_bytes":{},"index_bytes":{}{}}})",
                     status.state, number(&IndexCounters::documents), number(&IndexCounters::terms),
                     number(&IndexCounters::revision), number(&IndexCounters::overlay_documents),
                     number(&IndexCounters::estimated_memory_bytes), number(&IndexCounters::index_bytes), error);
}

}  // namespace

// Answered here rather than on the blocking pool: the status takes the store's lock only for a moment, and the
// reply must not wait behind the pool's queue or fail with it.
asio::awaitable<Response> search_stats_handler(AppState state, RequestPtr) {
  co_return json_response(http::status::ok, search_status_json(state.db));
}

asio::awaitable<Response> healthz_handler(AppState, RequestPtr) {
  co_return json_response(http::status::ok, R"({"status":"ok"})");
}

asio::awaitable<Response> crawler_stats_handler(AppState state, RequestPtr) {
  co_return json_response(http::status::ok, write_crawler_stats_json(*state.crawler_stats));
}

asio::awaitable<Response> metrics_handler(AppState state, RequestPtr) {
  co_return make_response(http::status::ok, metrics_content_type, write_metrics(*state.crawler_stats));
}

}  // namespace qb::api
