#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/api_error.hpp"
#include "api/crawler_metrics.hpp"
#include "api/handlers.hpp"
#include "api/stats_cache.hpp"
#include "common/async/blocking_task.hpp"
#include "common/async/spawn.hpp"
#include "common/log.hpp"
#include "db/torrent_reads.hpp"

namespace qb::api {

namespace asio = boost::asio;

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
    async::spawn_logged(executor, refresh_database_stats(state), log::api, "database statistics refresh");
  }
  if (!visit.stats)
    co_return error_response({"database statistics are warming up; retry shortly", http::status::service_unavailable});
  co_return json_response(http::status::ok,
                          fmt::format(R"({{"torrents":{},"files":{},"database_bytes":{}}})", visit.stats->torrents,
                                      visit.stats->files, visit.stats->database_bytes));
}

namespace {

// The body of /api/v1/search/stats. Blocking: the store's lock may be held by a refresh for a while.
std::string search_status_json(const Database& db) {
  // The server refuses to start with a search-store slot until the store can report its status.
  QB_ASSERT(db.search_slot() == nullptr);
  return R"({"state":"disabled","documents":null,"terms":null,"revision":null,)"
         R"("overlay_documents":null,"estimated_memory_bytes":null,"index_bytes":null})";
}

}  // namespace

asio::awaitable<Response> search_stats_handler(AppState state, RequestPtr) {
  auto job = [db = state.db] { return search_status_json(db); };
  auto task = async::blocking_task(state.blocking, std::move(job));
  auto body = co_await std::move(task);
  if (!body) co_return error_response(task_failed(body.error().message()));
  co_return json_response(http::status::ok, std::move(*body));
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
