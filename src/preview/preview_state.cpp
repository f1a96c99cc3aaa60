/*
 * Brings the preview up and takes it down again. The start runs in a fixed order: lock the data
 * folder, purge what an earlier run left there, build the engine, then spawn the two background
 * tasks. Environment variables override the configured folder, idle timeout and link lifetime on
 * the way. The resulting state holds the lock, the engine and the stop source, and
 * shutdown_preview_state works from that same state.
 */
#include "preview/preview_state.hpp"

#include <cstdlib>
#include <system_error>

#include <boost/asio/strand.hpp>

#include "api/form.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/sleep.hpp"
#include "common/async/spawn.hpp"
#include "common/info_hash.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "preview/torrents/libtorrent_engine.hpp"

namespace qb::preview {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::shared_ptr<PreviewState> new_preview_state(PreviewTorrents torrents, std::chrono::seconds link_ttl) {
  auto state = std::make_shared<PreviewState>();
  state->torrents = std::move(torrents);
  state->link_ttl = link_ttl;
  return state;
}

// An unset, malformed or zero value falls back to `configured` without an error, unlike
// link_ttl_from, where a bad value makes the start fail.
std::uint64_t idle_timeout_from(const char* env_value, std::uint64_t configured) {
  if (env_value != nullptr && is_valid_utf8(env_value)) {
    auto parsed = api::parse_u64_field(env_value);
    if (parsed && *parsed > 0) return *parsed;
  }
  return configured;
}

std::chrono::seconds idle_timeout_duration(std::uint64_t seconds) {
  constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
  // Compared as unsigned before the cast, so a value too large for the signed count never reaches
  // it. With a nanosecond clock `most` is 9223372036 seconds; 600 passes through unchanged, and
  // 9223372036 or more yields `most`.
  if (seconds >= static_cast<std::uint64_t>(most.count())) return most;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

Result<std::chrono::seconds> link_ttl_from(const char* env_value, std::uint64_t configured) {
  if (env_value == nullptr) return std::chrono::seconds(configured);
  if (!is_valid_utf8(env_value))
    return Error("environment variable was not valid unicode: \"" + to_valid_utf8(env_value) + "\"");
  auto parsed = api::parse_u64_field(env_value);
  // Both bounds are included: 1 and 604800 (seven days) pass, 0 and 604801 are errors.
  if (!parsed || *parsed < 1 || *parsed > 604800)
    return Error("QUILLBARROW_PREVIEW_TOKEN_TTL_SECONDS must be between 1 and 604800");
  return std::chrono::seconds(*parsed);
}

Status purge_leftovers(const fs::path& data_dir) {
  auto failed = [&](const std::error_code& ec) {
    return Error::os(ec.value()).context("failed to read " + data_dir.string());
  };
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return failed(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failed(ec);
    std::string name = to_valid_utf8(it->path().filename().string());
    // Only names that parse as an info hash are candidates, so other files and folders kept in the
    // data directory survive the purge.
    if (!parse_info_hash(name)) continue;
    // Judged without following a symbolic link: a link to a directory elsewhere is left alone.
    auto type = it->symlink_status(ec).type();
    if (ec) return failed(ec);
    if (type != fs::file_type::directory) continue;
    fs::remove_all(it->path(), ec);
    // A directory that vanished in the meantime counts as removed. Any other failure ends the
    // purge, leaving the remaining entries in place.
    if (ec && ec != std::errc::no_such_file_or_directory) return Error::os(ec.value());
    ec.clear();
    QB_INFO(log::preview_torrents, "purged leftover stream data from previous run", {"info_hash", name});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if all
  // entries had been read. Only `ec` tells the two apart.
  if (ec) return failed(ec);
  return {};
}

namespace {

// The first pass runs at once. `next` advances from its own last value rather than from the
// current time, so passes stay due at 0, 60, 120 seconds after the start, however long each takes.
// The task shares ownership of the links and does not need the state to stay alive.
asio::awaitable<void> run_link_expiry(std::shared_ptr<StreamLinks> links, NowFn now, std::stop_token stop) {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    if (!co_await async::sleep_until(next, stop) || stop.stop_requested()) break;
    next += std::chrono::seconds(60);
    links->expire(now());
  }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<PreviewState>>> start_preview(PreviewConfig config, Database database,
                                                                     asio::any_io_executor io,
                                                                     asio::any_io_executor blocking) {
  fs::path data_dir = config.data_dir;
  if (const char* v = std::getenv("QUILLBARROW_PREVIEW_DATA_DIR"); v != nullptr && is_valid_utf8(v)) data_dir = v;

  // The folder is locked before anything in it is read or removed: another serve's torrents may be writing there.
  auto create = [data_dir]() -> Result<FolderLock> {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return Error::os(ec.value()).context("failed to create " + data_dir.string());
    return FolderLock::take(data_dir);
  };
  auto created = co_await async::blocking_task(blocking, std::move(create));
  // Two layers of failure: the outer one means the blocking task itself did not complete, the
  // inner Result carries the error of creating or locking the folder.
  if (!created) co_return Error("background task failed");
  auto folder_lock = std::make_shared<FolderLock>(QB_CO_TRY(std::move(*created)));

  auto idle_timeout =
      idle_timeout_from(std::getenv("QUILLBARROW_PREVIEW_IDLE_TIMEOUT_SECONDS"), config.idle_timeout_seconds);

  // Must follow the lock and precede the engine: the purge removes every directory named by an
  // info hash, including any a running engine had begun to fill.
  auto purge = [data_dir] { return purge_leftovers(data_dir); };
  auto purged = co_await async::blocking_task(blocking, std::move(purge));
  if (!purged) co_return Error("background task failed");
  QB_CO_TRY(std::move(*purged));

  PreviewTorrents torrents = new_preview_torrents(data_dir, idle_timeout_duration(idle_timeout));
  torrents.max_sessions = config.max_sessions;
  torrents.max_disk_bytes = config.max_disk_bytes;
  torrents.database = database;
  torrents.blocking = blocking;
  torrents.engine = make_libtorrent_engine(io, blocking, data_dir);

  auto ttl = QB_CO_TRY(link_ttl_from(std::getenv("QUILLBARROW_PREVIEW_TOKEN_TTL_SECONDS"), config.token_ttl_seconds));
  auto state = new_preview_state(std::move(torrents), ttl);
  // Until here only this coroutine's local pointer holds the lock, so an error return above drops
  // it.
  state->folder_lock = std::move(folder_lock);

  auto stop = state->tasks_stop->get_token();
  async::spawn_logged(asio::make_strand(io), run_link_expiry(state->links, state->torrents.now, stop), log::preview,
                      "stream link expiry");
  async::spawn_logged(asio::make_strand(io), reap_idle_torrents(state->torrents, stop), log::preview_torrents,
                      "idle reaper");
  QB_INFO(log::preview, "preview streaming ready", {"idle_timeout_seconds", idle_timeout},
          {"uploads_disabled", "true"});
  co_return state;
}

asio::awaitable<bool> shutdown_preview_state(std::shared_ptr<PreviewState> state) {
  co_await shutdown_preview(state->torrents);
  // The engine is absent in a state built by new_preview_state from torrents that were given none.
  if (state->torrents.engine) co_await state->torrents.engine->close();
  state->tasks_stop->request_stop();
  co_return true;
}

}  // namespace qb::preview
