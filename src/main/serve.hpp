#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "search/refresh.hpp"

namespace qb {

// Seams for tests of the whole server.
struct ServeHooks {
  // Called once the listener is bound and both shutdown signals are caught, with the bound port.
  std::function<void(std::uint16_t port)> on_serving;
  // How long a signalled server may drain before it is stopped anyway.
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(30);
  // The monotonic clock of the rate limit and the statistics cache.
  std::function<std::chrono::steady_clock::time_point()> now;
  // When the search refresh folds the store's overlay into a fresh snapshot.
  FoldLimits search_fold;
};

// The body of `serve` and the composition root of the process: builds every long-lived part in order (the
// DHT and the metadata dispatcher when enabled, the background workers, the HTTP service with what it serves),
// serves HTTP until SIGINT or SIGTERM, drains for at most the grace period and stops its background tasks.
// Runs its own runtime; returns when the server has stopped.
Status run_server(Config config, Database db, ServeHooks hooks = {});

// The administrator token from the variable `name`: its exact bytes when it is set, valid UTF-8 and not
// empty; none otherwise, also when `name` cannot name a variable.
std::shared_ptr<const std::string> read_admin_token(const std::string& name);

}  // namespace qb
