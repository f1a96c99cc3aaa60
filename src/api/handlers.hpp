#pragma once

// The JSON API's route handlers.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.hpp"
#include "api/http.hpp"
#include "common/result.hpp"

namespace qb::api {

// The query of a search request.
struct SearchQuery {
  std::string q;
  std::optional<std::string> category;
  std::uint64_t limit = 20;
  std::uint64_t offset = 0;
  std::optional<std::string> sort;
};

// Reads the query text (absent: every key absent). A repeated key or a number that is not an unsigned
// decimal fails with "Failed to deserialize query string: <reason>"; keys it does not know are ignored.
Result<SearchQuery> read_search_query(const std::optional<std::string>& query);

boost::asio::awaitable<Response> search_handler(AppState state, RequestPtr request);
boost::asio::awaitable<Response> torrent_handler(AppState state, RequestPtr request);
boost::asio::awaitable<Response> database_stats_handler(AppState state, RequestPtr request);
boost::asio::awaitable<Response> search_stats_handler(AppState state, RequestPtr request);
boost::asio::awaitable<Response> healthz_handler(AppState state, RequestPtr request);
boost::asio::awaitable<Response> crawler_stats_handler(AppState state, RequestPtr request);
boost::asio::awaitable<Response> metrics_handler(AppState state, RequestPtr request);

// Counts the database on the blocking pool and stores the result in the cache; logs failures.
boost::asio::awaitable<void> refresh_database_stats(AppState state);

}  // namespace qb::api
