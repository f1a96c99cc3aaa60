/*
 * Keeps a table of torrent entries keyed by info hash and hands out leases on them. Resolving a
 * magnet finds or inserts the entry, takes its session lock, fills its engine slot in two stages
 * (session, then torrent) and counts a lease before the lock goes. The idle reaper takes the same
 * lock to stop, purge and erase entries without leases; shutdown only stops them. The table mutex
 * is held just for short lookups and never across a suspension, while the session lock is held
 * through the slow engine work.
 */
#include "preview/torrents/preview_torrents.hpp"

#include <sys/stat.h>

#include <limits>
#include <system_error>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/async/run_blocking.hpp"
#include "common/async/sleep.hpp"
#include "common/async/spawn.hpp"
#include "common/async/timeout.hpp"
#include "common/log.hpp"
#include "db/magnet.hpp"
#include "db/preview_bootstrap.hpp"

namespace qb::preview {

namespace asio = boost::asio;
namespace fs = std::filesystem;

PreviewUsage PreviewTorrent::usage() const {
  std::lock_guard lock(usage_mutex_);
  return usage_;
}

// Counts a user in. Resolving calls this while it holds the session lock, which keeps the reaper
// from acting between the count and its own idle check.
void PreviewTorrent::take_lease(Clock::time_point now) {
  std::lock_guard lock(usage_mutex_);
  ++usage_.lease_count;
  usage_.last_use = now;
}

// The last use is renewed here too, so the idle time runs from the end of the last lease, not from
// its start. The count stops at zero instead of wrapping to a huge number that would keep the
// entry from ever being idle.
void PreviewTorrent::release_lease(Clock::time_point now) {
  std::lock_guard lock(usage_mutex_);
  if (usage_.lease_count > 0) --usage_.lease_count;
  usage_.last_use = now;
}

// Takes the entry by value so that it outlives the wait even if the table drops it. A missing
// permit is reported as a timeout whatever ended the wait, so a caller that passes a stop token
// must check that token before it reads the error.
asio::awaitable<PreviewResult<SessionGuard>> lock_session(std::shared_ptr<PreviewTorrent> entry, Clock::duration limit,
                                                          std::stop_token stop) {
  auto permit = co_await entry->session_lock().acquire_until(async::deadline_after(limit), std::move(stop));
  if (!permit) co_return PreviewError::timeout("session lock");
  co_return SessionGuard(std::move(*permit), std::move(entry));
}

std::optional<SessionGuard> try_lock_session(const std::shared_ptr<PreviewTorrent>& entry) {
  auto permit = entry->session_lock().try_acquire();
  if (!permit) return std::nullopt;
  return SessionGuard(std::move(*permit), entry);
}

// Works on one copy of the usage, so the count and the time belong together. With a timeout of 180
// s, 179.9 s since the last use is cut to 179 and not idle; 180.0 s is.
bool is_idle(const PreviewTorrent& entry, std::chrono::seconds idle_timeout, Clock::time_point now) {
  PreviewUsage usage = entry.usage();
  // Compared in whole seconds: the same for a whole-second timeout, and no timeout overflows the clock's ticks.
  return usage.lease_count == 0 &&
         std::chrono::duration_cast<std::chrono::seconds>(now - usage.last_use) >= idle_timeout;
}

// The lease held so far is given back first; overwriting the entry alone would leave its count
// raised for good. The source ends with a null entry, so its destructor releases nothing.
PreviewLease& PreviewLease::operator=(PreviewLease&& other) noexcept {
  if (this != &other) {
    release();
    entry_ = std::move(other.entry_);
    engine_ = std::move(other.engine_);
    now_ = std::move(other.now_);
  }
  return *this;
}

// Safe to call repeatedly: the entry pointer is cleared after the first release, and a moved-from
// lease has none. The engine handles are dropped as well, so `torrent()` must not be used
// afterwards.
void PreviewLease::release() {
  if (!entry_) return;
  entry_->release_lease(now_ ? now_() : Clock::now());
  entry_.reset();
  engine_ = {};
}

// Engine, blocking executor and database stay unset here; the caller fills them in before
// resolving.
PreviewTorrents new_preview_torrents(fs::path data_dir, std::chrono::seconds idle_timeout) {
  PreviewTorrents torrents;
  torrents.data_dir = std::move(data_dir);
  torrents.idle_timeout = idle_timeout;
  return torrents;
}

namespace {

PreviewError shutting_down() { return PreviewError::upstream(Error("service is shutting down")); }
PreviewError abandoned() { return PreviewError::upstream(Error("the client went away")); }

// A failed read gives the same answer as a missing row, since the cache only saves time and the
// metadata can still come from peers.
std::optional<PreviewBootstrap> lookup_bootstrap(const Database& database, const InfoHash& hash) {
  auto found = load_preview_bootstrap(database, hash);
  if (!found) {
    QB_DEBUG(log::preview_torrents, "preview bootstrap cache unavailable; resolving from peers");
    return std::nullopt;
  }
  return std::move(*found);
}

void write_bootstrap_cache(const Database& database, const InfoHash& hash, const std::string& info_bytes) {
  auto stored = cache_preview_bootstrap(database, hash, info_bytes, {});
  if (!stored)
    QB_DEBUG(log::preview_torrents, "preview bootstrap cache write failed", {"error", stored.error().report()});
}

// The outer optional of the wait is empty when the limit passed or the stop came, the inner one
// when nothing is cached; both end as no bootstrap. The job owns copies of the database handle and
// the hash, so it needs nothing from this frame.
asio::awaitable<std::optional<PreviewBootstrap>> bootstrap_for(const PreviewTorrents& torrents, const InfoHash& hash,
                                                               std::stop_token stop) {
  if (!torrents.database) co_return std::nullopt;
  auto job = [database = *torrents.database, hash] { return lookup_bootstrap(database, hash); };
  auto found = co_await async::within(async::run_blocking(torrents.blocking, std::move(job)),
                                      torrents.limits.cache_lookup, log::preview, "preview step", stop);
  if (!found) {
    QB_DEBUG(log::preview_torrents, "preview bootstrap cache unavailable; resolving from peers");
    co_return std::nullopt;
  }
  co_return std::move(*found);
}

}  // namespace

asio::awaitable<PreviewResult<std::optional<PreviewLease>>> resolve_preview_torrent(PreviewTorrents torrents,
                                                                                    std::string magnet, bool create,
                                                                                    std::stop_token caller) {
  PreviewTable& table = *torrents.table;
  // Every wait below ends when the preview shuts down or the caller stops waiting.
  std::stop_source cancel;
  auto forward = [&cancel] { cancel.request_stop(); };
  std::stop_callback on_shutdown(table.shutdown.get_token(), forward);
  // Left empty for a default token, which has no stop state to listen to. Both callbacks are
  // declared after `cancel`, so they are destroyed before the source they refer to.
  std::optional<std::stop_callback<decltype(forward)>> on_caller;
  if (caller.stop_possible()) on_caller.emplace(caller, forward);
  const std::stop_token stop = cancel.get_token();
  // Shutdown wins when both sources have stopped.
  auto ended = [&table] { return table.shutdown.stop_requested() ? shutting_down() : abandoned(); };

  // A callback registered on an already stopped token runs during its construction, so an earlier
  // stop is seen here.
  if (stop.stop_requested()) co_return ended();
  auto link = parse_magnet(magnet);
  if (!link) co_return PreviewError::upstream(std::move(link).error().context("invalid magnet"));
  if (link->info_hashes.empty())
    co_return PreviewError::upstream(Error("source must contain a BitTorrent v1 info hash"));
  const InfoHash hash = link->info_hashes.front();
  const std::string key = hash.to_hex();

  // An early refusal before any entry is made. An entry already in the table passes without a disk
  // check, because it was admitted before.
  if (create) {
    bool present = false;
    std::size_t count = 0;
    {
      std::lock_guard lock(table.mutex);
      present = table.torrents.contains(key);
      count = table.torrents.size();
    }
    if (!present) {
      if (count >= torrents.max_sessions) co_return PreviewError::capacity(30);
      if (co_await disk_budget_exceeded(torrents)) co_return PreviewError::capacity(30);
    }
  }

  while (true) {
    std::shared_ptr<PreviewTorrent> entry;
    {
      std::lock_guard lock(table.mutex);
      auto it = table.torrents.find(key);
      if (it != table.torrents.end()) {
        entry = it->second;
      } else {
        if (!create) co_return std::optional<PreviewLease>();
        // Checked again because the disk check may suspend. With 31 of 32 places taken, two
        // resolves can both pass the first check, but only the first to get here is inserted.
        if (table.torrents.size() >= torrents.max_sessions) co_return PreviewError::capacity(30);
        entry = std::make_shared<PreviewTorrent>(torrents.now());
        // The entry goes in before any engine work, so resolves of the same magnet meet at one
        // session lock. If a later step fails it stays without a lease, and the reaper removes it
        // once idle.
        table.torrents.emplace(key, entry);
      }
    }
    auto guard = co_await lock_session(entry, torrents.limits.session_lock, stop);
    // The stop is tested before the guard, otherwise a cancelled wait would be reported as a
    // session lock timeout.
    if (stop.stop_requested()) co_return ended();
    if (!guard) co_return std::move(guard.error());
    {
      std::lock_guard lock(table.mutex);
      auto it = table.torrents.find(key);
      if (it == table.torrents.end() || it->second != entry) continue;  // reaped meanwhile: start over
    }

    std::optional<PreviewEngine>& engine = guard->engine();
    if (!engine) {
      if (!create) co_return std::optional<PreviewLease>();
      auto session = co_await async::within(torrents.engine->create_session(stop), torrents.limits.session_start,
                                            log::preview, "preview step", stop);
      if (stop.stop_requested()) co_return ended();
      if (!session) co_return PreviewError::timeout("session start");
      if (!*session) co_return PreviewError::upstream(std::move(*session).error());
      // Stored before the torrent is added, so a failed or cancelled add leaves the session for
      // the next resolve to reuse.
      engine = PreviewEngine{std::move(**session), nullptr};
    }

    if (!engine->torrent) {
      if (!create) co_return std::optional<PreviewLease>();
      // The deadline of the add counts from here, so time spent on the cache lookup is taken from
      // the same limit: with 90 s, a 2 s lookup leaves 88 s.
      const auto started = Clock::now();
      auto cached = co_await bootstrap_for(torrents, hash, stop);
      if (stop.stop_requested()) co_return ended();
      AddTorrent request;
      request.info_hash = hash;
      request.trackers = link->trackers;
      if (cached) {
        request.torrent_bytes = std::move(cached->torrent_bytes);
        request.peers = std::move(cached->peers);
      }
      // Must be read before the request is moved into the add.
      const bool from_cache = request.torrent_bytes.has_value();
      auto added = co_await engine->session->add(std::move(request), started + torrents.limits.add, stop);
      if (stop.stop_requested()) co_return ended();
      if (!added) co_return PreviewError::upstream(Error("torrent metadata resolution timed out"));
      if (!*added) co_return PreviewError::upstream(std::move(*added).error());
      std::shared_ptr<EngineTorrent> torrent = std::move(**added);
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      QB_INFO(log::preview_torrents, "preview metadata ready", {"cached_metadata", from_cache ? "true" : "false"},
              {"elapsed_millis", elapsed.count()});
      if (!from_cache && torrents.database) {
        auto metadata = torrent->metadata();
        if (!metadata) co_return PreviewError::upstream(Error("torrent is not resolved"));
        // The write is posted and not awaited, so the lease does not wait for the database. The
        // captured pointer keeps the metadata alive until the job ran.
        auto write = [database = *torrents.database, hash, metadata] {
          write_bootstrap_cache(database, hash, metadata->info_bytes);
        };
        asio::post(torrents.blocking, std::move(write));
      }
      engine->torrent = std::move(torrent);
    }

    // Counted while the guard is still held; the lease object takes over this count and gives it
    // back on release.
    entry->take_lease(torrents.now());
    co_return std::optional<PreviewLease>(PreviewLease(entry, *engine, torrents.now));
  }
}

bool has_active_torrent(const PreviewTorrents& torrents, std::string_view magnet) {
  auto link = parse_magnet(magnet);
  if (!link || link->info_hashes.empty()) return false;
  const std::string key = link->info_hashes.front().to_hex();
  std::lock_guard lock(torrents.table->mutex);
  auto it = torrents.table->torrents.find(key);
  return it != torrents.table->torrents.end() && it->second->has_metadata();
}

// Walks with an explicit stack instead of recursion. Sizes come from allocated blocks of 512
// bytes, so a sparse 1 GiB file with 8 blocks counts as 4096 bytes. Any failure gives the largest
// value, which makes the budget check refuse.
std::uint64_t directory_usage(const fs::path& root) {
  constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
  std::vector<fs::path> stack{root};
  std::uint64_t total = 0;
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // A directory that does not exist, such as a data directory not yet created or one purged
      // during the walk, counts as empty.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return saturated;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return saturated;
      const fs::directory_entry& entry = *it;
      // One lstat gives both the type, without following links, and the blocks.
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0) return saturated;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(entry.path());
      } else if (S_ISREG(st.st_mode)) {
        auto blocks = static_cast<std::uint64_t>(st.st_blocks);
        // 2^55 blocks times 2^9 bytes is 2^64, the first product that no longer fits.
        if (blocks >= (std::uint64_t{1} << 55)) return saturated;
        std::uint64_t bytes = blocks * 512;
        total = total > saturated - bytes ? saturated : total + bytes;
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop ends with the error
    // still set; without this check a partial listing would pass as complete.
    if (ec) return saturated;
  }
  return total;
}

asio::awaitable<bool> disk_budget_exceeded(const PreviewTorrents& torrents) {
  PreviewTable& table = *torrents.table;
  const auto now = torrents.now();
  std::optional<std::uint64_t> usage;
  {
    std::lock_guard lock(table.usage_mutex);
    // The second condition rejects a measurement later than `now`, whose negative age would
    // otherwise pass as fresh.
    if (table.measured_usage && now - table.measured_usage->first < torrents.limits.usage_reuse &&
        now >= table.measured_usage->first)
      usage = table.measured_usage->second;
  }
  if (!usage) {
    auto job = [root = torrents.data_dir] { return directory_usage(root); };
    usage = co_await async::within(async::run_blocking(torrents.blocking, std::move(job)),
                                   torrents.limits.directory_walk, log::preview, "preview step");
    // An unmeasured directory counts as over budget and is not remembered, so the next check
    // measures again.
    if (!usage) co_return true;
    std::lock_guard lock(table.usage_mutex);
    // Stamped with the time from before the walk, so a slow walk uses up its own reuse period.
    table.measured_usage.emplace(now, *usage);
  }
  co_return *usage >= torrents.max_disk_bytes;
}

asio::awaitable<Status> purge_stream_data(asio::any_io_executor blocking, fs::path path) {
  auto job = [path = std::move(path)]() -> Status {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Error::os(ec.value());
    return {};
  };
  co_return co_await async::run_blocking(blocking, std::move(job));
}

namespace {

// Gives the stop a value, so that the timed wait can tell a finished stop from one that ran out of
// time.
asio::awaitable<bool> stop_session(std::shared_ptr<EngineSession> session) {
  co_await session->stop();
  co_return true;
}

// Stops a session, waiting at most `limit`; false when that passed.
asio::awaitable<bool> stop_engine_session(std::shared_ptr<EngineSession> session, Clock::duration limit) {
  auto stopped = co_await async::within(stop_session(std::move(session)), limit, log::preview, "preview step");
  co_return stopped.has_value();
}

// Copies the pairs under the mutex, so callers can suspend while looping and the shared pointers
// keep erased entries alive.
std::vector<std::pair<std::string, std::shared_ptr<PreviewTorrent>>> snapshot(PreviewTable& table) {
  std::lock_guard lock(table.mutex);
  return {table.torrents.begin(), table.torrents.end()};
}

}  // namespace

// Stops, purges and erases each idle entry in that order, holding its session lock throughout. A
// step that fails leaves the entry in the table, so a later pass tries again.
asio::awaitable<void> reap_idle_pass(PreviewTorrents torrents) {
  auto entries = snapshot(*torrents.table);
  for (auto& [key, entry] : entries) {
    if (!is_idle(*entry, torrents.idle_timeout, torrents.now())) continue;
    auto guard = try_lock_session(entry);
    if (!guard) continue;
    // A resolve may have taken a lease and freed the lock between the first check and the locking,
    // so the answer is only reliable under the lock.
    if (!is_idle(*entry, torrents.idle_timeout, torrents.now())) continue;
    std::optional<PreviewEngine> engine = std::move(guard->engine());
    // A moved-from optional still holds a value, so the slot has to be emptied explicitly.
    guard->engine().reset();
    if (engine) {
      if (!co_await stop_engine_session(engine->session, torrents.limits.engine_stop)) {
        // Put back so that the next pass finds a session to stop; with an empty slot it would go
        // straight to the purge.
        guard->engine() = std::move(engine);
        QB_WARN(log::preview_torrents, "idle torrent stop timed out; will retry", {"info_hash", key});
        continue;
      }
      engine.reset();
    }
    // The handles are gone by now, and the table key doubles as the directory name. If the purge
    // fails, the slot is already empty and the next pass repeats only the purge.
    auto purged = co_await async::within(purge_stream_data(torrents.blocking, torrents.data_dir / key),
                                         torrents.limits.purge, log::preview, "preview step");
    if (!purged) {
      QB_WARN(log::preview_torrents, "file purge timed out; will retry", {"info_hash", key});
      continue;
    }
    if (!*purged) {
      QB_WARN(log::preview_torrents, "idle torrent stopped; file purge will retry", {"info_hash", key},
              {"error", purged->error().report()});
      continue;
    }
    {
      std::lock_guard lock(torrents.table->mutex);
      auto it = torrents.table->torrents.find(key);
      // Erased only after the purge, so a new entry for the same hash cannot start downloading
      // into a directory being removed. A resolve that waited for this lock finds the entry gone
      // and starts over.
      if (it != torrents.table->torrents.end() && it->second == entry) torrents.table->torrents.erase(it);
      QB_INFO(log::preview_torrents, "stopped idle torrent and purged stream data", {"info_hash", key});
    }
  }
  // The entries a pass kept say nothing of their own: this shows that the reaper went past them.
  QB_DEBUG(log::preview_torrents, "idle reaper pass finished", {"entries", entries.size()});
}

asio::awaitable<void> reap_idle_torrents(PreviewTorrents torrents, std::stop_token stop) {
  // The first pass runs at once. With a 15 s interval, a pass from 0 to 40 s leaves the ticks at
  // 15 and 30 overdue; if these are quick, the next one waits for 45.
  auto next = Clock::now();
  while (true) {
    if (!co_await async::sleep_until(next, stop) || stop.stop_requested()) break;
    // Ticks missed during a long pass are not skipped: each runs at once afterwards.
    next += torrents.limits.reap_interval;
    // One failed pass is logged and must not end the task.
    try {
      co_await reap_idle_pass(torrents);
    } catch (const std::exception& e) {
      QB_ERROR(log::preview_torrents, "idle reaper pass failed", {"error", e.what()});
    }
  }
}

asio::awaitable<void> shutdown_preview(PreviewTorrents torrents) {
  // Comes first so that resolves in progress give up their waits and no new one gets started.
  // Locks still held are skipped, not waited for.
  torrents.table->shutdown.request_stop();
  for (auto& [key, entry] : snapshot(*torrents.table)) {
    auto guard = try_lock_session(entry);
    if (!guard) {
      QB_WARN(log::preview_torrents, "shutdown skipping a busy torrent session", {"info_hash", key});
      continue;
    }
    std::optional<PreviewEngine> engine = std::move(guard->engine());
    guard->engine().reset();
    if (!engine) continue;
    if (!co_await stop_engine_session(engine->session, torrents.limits.engine_stop))
      QB_WARN(log::preview_torrents, "torrent session stop timed out during shutdown", {"info_hash", key});
  }
}

}  // namespace qb::preview
