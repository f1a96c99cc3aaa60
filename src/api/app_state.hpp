#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/crawler_stats.hpp"
#include "db/database.hpp"

namespace qb {

class RateLimiter;
struct AuthState;

namespace api {

class DatabaseStatsCache;
struct Request;

// The record every handler and the state-reading middleware receive. Copies share every part: no field is
// replaced after the server builds it.
struct AppState {
  Database db;
  std::shared_ptr<RateLimiter> rate_limiter;     // the HTTP one: each address's main allowance
  std::shared_ptr<RateLimiter> reading_limiter;  // each address's allowance for reading files (api::Allowance)
  std::shared_ptr<CrawlerStats> crawler_stats;
  std::shared_ptr<DatabaseStatsCache> stats_cache;
  std::shared_ptr<const std::string> admin_token;  // absent: ingest is disabled
  std::shared_ptr<const AuthState> auth_state;     // absent: every request passes authentication
  // Requests that carry a credential of their own (the media preview's stream links, with their expiring token):
  // they pass authentication without one. Decided before any credential is parsed; empty: none passes so.
  std::function<bool(const Request&)> exempt_from_authentication;

  // Where database and file work runs, never on the asynchronous workers.
  boost::asio::any_io_executor blocking;
  // The monotonic clock of the rate limit and the statistics cache; tests step it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace api
}  // namespace qb
