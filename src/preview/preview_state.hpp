#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "preview/folder_lock.hpp"
#include "preview/torrents/preview_torrents.hpp"
#include "preview/torrents/stream_links.hpp"

namespace qb {

// The preview's shared state, handed to every preview route.
struct PreviewState {
  // First, so that it goes last: the folder stays locked until the engine that writes into it is gone.
  std::shared_ptr<preview::FolderLock> folder_lock;
  preview::PreviewTorrents torrents;
  std::shared_ptr<preview::StreamLinks> links = std::make_shared<preview::StreamLinks>();
  std::chrono::seconds link_ttl{21600};
  // Ends the link-expiry and reaper tasks when the server is done, so that the runtime can run dry.
  std::shared_ptr<std::stop_source> tasks_stop = std::make_shared<std::stop_source>();
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
};

namespace preview {

std::shared_ptr<PreviewState> new_preview_state(PreviewTorrents torrents, std::chrono::seconds link_ttl);

// The preview's start inside `serve`: data directory (with its environment override), its lock, removal of data
// left by an earlier run, idle timeout and link lifetime (with their overrides), the engine, the link-expiry and
// reaper tasks (on `io`), and the ready event. Directory work runs on `blocking`.
boost::asio::awaitable<Result<std::shared_ptr<PreviewState>>> start_preview(PreviewConfig config, Database database,
                                                                            boost::asio::any_io_executor io,
                                                                            boost::asio::any_io_executor blocking);

// The idle timeout in force, in seconds: the variable's value when it is a decimal above 0, else `configured`.
std::uint64_t idle_timeout_from(const char* env_value, std::uint64_t configured);
// The timeout as a duration the steady clock can be compared with: any value from about 292 years up (the clock's
// whole range) saturates there instead of wrapping.
std::chrono::seconds idle_timeout_duration(std::uint64_t seconds);
// The link lifetime: `configured` when unset; else a decimal from 1 to 604800 or an error.
Result<std::chrono::seconds> link_ttl_from(const char* env_value, std::uint64_t configured);
// Removes every directory of `data_dir` named by exactly 40 hexadecimal digits; other entries stay. Blocking.
Status purge_leftovers(const std::filesystem::path& data_dir);

// Ends the preview inside `serve`'s shutdown: stops the sessions, then the engine, then the background tasks.
// True once done.
boost::asio::awaitable<bool> shutdown_preview_state(std::shared_ptr<PreviewState> state);

}  // namespace preview
}  // namespace qb
