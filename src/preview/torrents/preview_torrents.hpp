#pragma once

// The table of preview torrents, the leases that keep an entry in use, resolving a magnet into a lease,
// the disk budget, the idle reaper and the preview's side of shutdown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.hpp"
#include "common/result.hpp"
#include "db/database.hpp"
#include "preview/torrents/engine.hpp"
#include "preview/torrents/preview_error.hpp"

namespace qb::preview {

using Clock = std::chrono::steady_clock;
using NowFn = std::function<Clock::time_point()>;

// The time limits of the preview's steps; tests shorten them.
struct PreviewLimits {
  Clock::duration session_lock = std::chrono::seconds(30);
  Clock::duration session_start = std::chrono::seconds(60);
  Clock::duration add = std::chrono::seconds(90);
  Clock::duration file_selection = std::chrono::seconds(60);
  Clock::duration cache_lookup = std::chrono::seconds(2);
  Clock::duration directory_walk = std::chrono::seconds(60);
  Clock::duration engine_stop = std::chrono::seconds(10);
  Clock::duration purge = std::chrono::seconds(10);
  Clock::duration reap_interval = std::chrono::seconds(15);
  // How long a stream may wait for data before its body fails.
  Clock::duration stream_stall = std::chrono::seconds(300);
  // How long a measured disk usage may stand for the next check.
  Clock::duration usage_reuse = std::chrono::seconds(1);
};

struct PreviewEngine {
  std::shared_ptr<EngineSession> session;
  std::shared_ptr<EngineTorrent> torrent;  // absent until the torrent was added
};

struct PreviewUsage {
  std::uint64_t lease_count = 0;
  Clock::time_point last_use;
};

class SessionGuard;

// One entry of the table.
class PreviewTorrent {
 public:
  explicit PreviewTorrent(Clock::time_point now) { usage_.last_use = now; }

  PreviewUsage usage() const;
  void take_lease(Clock::time_point now);
  void release_lease(Clock::time_point now);
  // The session lock: work on the entry's engine is serialized by it.
  async::Semaphore& session_lock() { return session_lock_; }

  // Open file streams, at most 32.
  std::atomic<std::uint64_t> active_streams{0};

  // Whether the entry's engine held a torrent with its metadata when its session lock was last released. Read
  // without the lock, so that a request can tell cheaply whether it would start any engine work.
  bool has_metadata() const { return has_metadata_.load(std::memory_order_acquire); }

 private:
  friend class SessionGuard;
  std::atomic<bool> has_metadata_{false};
  mutable std::mutex usage_mutex_;
  PreviewUsage usage_;
  async::Semaphore session_lock_{1};
  std::optional<PreviewEngine> engine_;  // touched only under the session lock
};

// Holds an entry's session lock; gives access to its engine slot.
class SessionGuard {
 public:
  SessionGuard(async::Permit permit, std::shared_ptr<PreviewTorrent> entry)
      : permit_(std::move(permit)), entry_(std::move(entry)) {}
  SessionGuard(SessionGuard&&) noexcept = default;
  SessionGuard& operator=(SessionGuard&& other) noexcept {
    if (this != &other) {
      publish();
      permit_ = std::move(other.permit_);
      entry_ = std::move(other.entry_);
    }
    return *this;
  }
  ~SessionGuard() { publish(); }

  std::optional<PreviewEngine>& engine() { return entry_->engine_; }

 private:
  // Records, before the lock goes, whether the engine slot now holds a torrent with metadata.
  void publish() {
    if (!entry_) return;
    const auto& engine = entry_->engine_;
    entry_->has_metadata_.store(engine && engine->torrent && engine->torrent->metadata() != nullptr,
                                std::memory_order_release);
  }

  async::Permit permit_;
  std::shared_ptr<PreviewTorrent> entry_;
};

// Waits at most `limit` for the entry's session lock: Timeout "session lock" after that.
boost::asio::awaitable<PreviewResult<SessionGuard>> lock_session(std::shared_ptr<PreviewTorrent> entry,
                                                                 Clock::duration limit, std::stop_token stop = {});
std::optional<SessionGuard> try_lock_session(const std::shared_ptr<PreviewTorrent>& entry);

// No lease and at least `idle_timeout` since the last use (equal counts as idle).
bool is_idle(const PreviewTorrent& entry, std::chrono::seconds idle_timeout, Clock::time_point now);

// What a route or a stream holds while it uses a torrent; dropping it releases the lease.
class PreviewLease {
 public:
  PreviewLease(std::shared_ptr<PreviewTorrent> entry, PreviewEngine engine, NowFn now)
      : entry_(std::move(entry)), engine_(std::move(engine)), now_(std::move(now)) {}
  PreviewLease(PreviewLease&& other) noexcept = default;
  PreviewLease& operator=(PreviewLease&& other) noexcept;
  PreviewLease(const PreviewLease&) = delete;
  PreviewLease& operator=(const PreviewLease&) = delete;
  ~PreviewLease() { release(); }

  const std::shared_ptr<PreviewTorrent>& entry() const { return entry_; }
  EngineTorrent& torrent() const { return *engine_.torrent; }
  const std::shared_ptr<EngineTorrent>& shared_torrent() const { return engine_.torrent; }
  void release();

 private:
  std::shared_ptr<PreviewTorrent> entry_;
  PreviewEngine engine_;
  NowFn now_;
};

// The shared part of PreviewTorrents.
struct PreviewTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PreviewTorrent>> torrents;  // key: 40 lower-case hex digits
  std::stop_source shutdown;
  // The last disk usage measured, reused for a moment.
  std::mutex usage_mutex;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> measured_usage;
};

// The preview's torrents. Copies share everything.
struct PreviewTorrents {
  std::filesystem::path data_dir;
  std::chrono::seconds idle_timeout{180};
  std::uint64_t max_sessions = 32;
  std::uint64_t max_disk_bytes = 8589934592ULL;
  std::optional<Database> database;  // absent: the bootstrap cache is neither read nor written
  std::shared_ptr<Engine> engine;
  boost::asio::any_io_executor blocking;  // directory walks, removals and cache work run here
  NowFn now = [] { return Clock::now(); };
  PreviewLimits limits;
  std::shared_ptr<PreviewTable> table = std::make_shared<PreviewTable>();
};

PreviewTorrents new_preview_torrents(std::filesystem::path data_dir, std::chrono::seconds idle_timeout);

// The lease of the torrent a normalized magnet names. With `create`, the entry, its engine session and its
// torrent are made as needed and the answer is a lease or an error; without, no lease when the torrent is not
// running. When `caller` is stopped (its client went away) or the preview shuts down, the resolve ends at once with
// an Upstream error, giving back the session lock and every handle; the entry stays at the stage it reached, and
// the engine goes on fetching the metadata of a torrent it was adding, which the next resolve then waits for.
boost::asio::awaitable<PreviewResult<std::optional<PreviewLease>>> resolve_preview_torrent(PreviewTorrents torrents,
                                                                                           std::string magnet,
                                                                                           bool create,
                                                                                           std::stop_token caller = {});

// True when the torrent a normalized magnet names has an entry whose torrent has its metadata, so that resolving it
// creates and adds nothing. Never waits for a session lock.
bool has_active_torrent(const PreviewTorrents& torrents, std::string_view magnet);

// True when the data directory holds at least `max_disk_bytes`, or when measuring it failed or took too long.
boost::asio::awaitable<bool> disk_budget_exceeded(const PreviewTorrents& torrents);

// Allocated bytes of the regular files below `root`, not following symbolic links; 2^64 - 1 when the walk
// fails. Blocking.
std::uint64_t directory_usage(const std::filesystem::path& root);

// Removes a torrent's download directory on the blocking pool; a missing one counts as removed.
boost::asio::awaitable<Status> purge_stream_data(boost::asio::any_io_executor blocking, std::filesystem::path path);

// One pass of the idle reaper.
boost::asio::awaitable<void> reap_idle_pass(PreviewTorrents torrents);
// The reaper task: a pass every reap interval (missed ticks run at once) until `stop`.
boost::asio::awaitable<void> reap_idle_torrents(PreviewTorrents torrents, std::stop_token stop);

// Cancels the shutdown token and stops every engine session whose lock is free. Deletes nothing.
boost::asio::awaitable<void> shutdown_preview(PreviewTorrents torrents);

}  // namespace qb::preview
