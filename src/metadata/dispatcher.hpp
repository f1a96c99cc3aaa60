#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/channel.hpp"
#include "common/crawler_stats.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "dht/discovery.hpp"

namespace qb {

// What tests observe of the dispatcher: `discovery_done` runs on the dispatcher's executor once for every
// discovery received, when it is dropped or when its resolver has ended (its outcome counted).
struct DispatcherHooks {
  std::function<void()> discovery_done;
};

// Reads discoveries until the channel is closed and drained (or `stop` is requested): drops those without
// peers, those whose hash is already being resolved and those whose info dictionary was refused less than
// `refused_ttl_seconds` ago (the crawler's seen-hash lifetime), waits for one of `metadata.concurrency` permits
// (fewer when the open-file limit cannot hold them) and starts a resolver for each. Resolvers run their
// SQLite steps on `blocking`, at most `metadata.database_concurrency` at once, and end early on `stop`.
boost::asio::awaitable<void> run_metadata_dispatcher(std::shared_ptr<async::Channel<Discovery>> discoveries,
                                                     Database database, std::shared_ptr<CrawlerStats> stats,
                                                     MetadataConfig config, std::uint64_t refused_ttl_seconds,
                                                     boost::asio::any_io_executor blocking, std::stop_token stop = {},
                                                     DispatcherHooks hooks = {});

}  // namespace qb
