#include "preview/torrents/libtorrent_engine.hpp"

// Where each engine call runs. libtorrent does its work on its own network thread; a call that waits for that
// thread (session construction, add_torrent, status(), torrent_file(), file_progress(), get_peer_info()) stalls its
// caller behind all of the network thread's work, so such calls run only on the blocking pool and never under a
// mutex that the alert strand takes. Every other libtorrent call made here only posts to the network thread.
//
//   blocking pool    Engine::create_session (the lt::session, made once), EngineSession::add's add_torrent and, for a
//                    magnet, torrent_file() once its metadata has come; EngineTorrent::stats(); EngineTorrent's
//                    open_stream while the data folder is known to be full (have_piece()); Engine::close.
//   alert strand     drain_alerts: read pieces, finished pieces, metadata, torrent errors and peer connections are
//                    handed to their torrent (under the engine's mutex, then the torrent's own).
//   any task         EngineSession::add's waits (metadata by alert, no polling), EngineTorrent::start and
//                    open_stream, FileStream::read and cancel, EngineSession::stop: posted calls only (piece
//                    priorities and deadlines, resume, pause, removal, requests for torrent figures); a peer search
//                    reads the torrent's peers, so it is handed to the blocking pool.
//
// A torrent's mutex guards its own tables; the posted priority calls are made under it because their order must
// follow the order of the counts they reflect.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/shared_array.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "common/async/channel.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/sleep.hpp"
#include "common/async/timeout.hpp"
#include "common/info_listing.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "preview/torrents/detail/piece_window.hpp"
#include "preview/torrents/detail/shown_files.hpp"
#include "preview/torrents/detail/storage_fault.hpp"
#include "preview/torrents/detail/torrent_keys.hpp"

namespace qb::preview {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using detail::PieceSpan;

namespace {

constexpr std::uint64_t max_listed_files = 1000000;
constexpr auto removal_wait = std::chrono::seconds(1);
// How often a waiting read or metadata wait looks at its torrent's peers.
constexpr auto wait_tick = std::chrono::seconds(1);
// Peer searches of a torrent that needs peers: the first after this long, then twice as long each time up to the
// maximum, back to the first once data comes.
constexpr auto first_search_spacing = std::chrono::seconds(2);
constexpr auto max_search_spacing = std::chrono::seconds(30);
// Reads that get no data this long look for peers too, though a peer is connected: a peer that went away over uTP
// stays connected for a minute or more before libtorrent gives up on it.
constexpr auto stall_limit = std::chrono::seconds(3);
// A torrent whose last connection just ended waits this long before it looks for peers itself: libtorrent retries
// over TCP a peer that did not answer over uTP on its next connect round, about a second later.
constexpr auto retry_grace = std::chrono::seconds(2);
// How often a torrent with waiting reads asks libtorrent for its transfer figures.
constexpr auto figures_spacing = std::chrono::seconds(1);

struct PieceData {
  boost::shared_array<char> buffer;
  int size = 0;
  std::optional<std::string> error;
};
using PieceChannel = async::Channel<PieceData>;
using Signal = async::Channel<int>;

// Every address: libtorrent announces to trackers and runs the DHT per listen socket, bound to its address, so a
// socket on one interface leaves trackers and peers behind every other one (loopback, a LAN, a VPN) unreachable.
// Incoming peers are refused all the same (below).
constexpr const char* listen_interfaces = "0.0.0.0:0,[::]:0";

lt::settings_pack preview_settings() {
  lt::settings_pack s;
  // Without a listen socket libtorrent runs neither the DHT nor trackers.
  s.set_str(lt::settings_pack::listen_interfaces, listen_interfaces);
  s.set_bool(lt::settings_pack::enable_incoming_tcp, false);
  s.set_bool(lt::settings_pack::enable_incoming_utp, false);
  s.set_int(lt::settings_pack::unchoke_slots_limit, 0);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_dht, true);
  s.set_int(lt::settings_pack::max_metadata_size, 4 * 1024 * 1024);
  // Otherwise peers holding only pieces of files at priority 0 are dropped and deadline pieces never come.
  s.set_bool(lt::settings_pack::close_redundant_connections, false);
  s.set_bool(lt::settings_pack::ssrf_mitigation, true);
  s.set_int(lt::settings_pack::alert_queue_size, 100000);
  s.set_int(lt::settings_pack::alert_mask,
            static_cast<int>(static_cast<std::uint32_t>(
                lt::alert_category::error | lt::alert_category::status | lt::alert_category::storage |
                lt::alert_category::piece_progress | lt::alert_category::connect)));
  return s;
}

lt::sha1_hash to_lt(const InfoHash& hash) { return lt::sha1_hash(reinterpret_cast<const char*>(hash.bytes.data())); }

// Runs posted calls on a handle that may have been removed meanwhile (libtorrent then throws).
template <class F>
void posting(F&& f) {
  try {
    f();
  } catch (const boost::system::system_error&) {
  }
}

// A wait on a channel that also wakes every `tick`: the value, the end (the channel closed or stop was requested)
// or nothing yet.
enum class Woken { value, tick, ended };
template <class T>
asio::awaitable<std::pair<Woken, std::optional<T>>> receive_or_tick(std::shared_ptr<async::Channel<T>> channel,
                                                                    Clock::time_point until, std::stop_token stop) {
  if (stop.stop_requested()) co_return std::pair{Woken::ended, std::optional<T>()};
  auto value = co_await async::receive_until(*channel, until, stop);
  if (value) co_return std::pair{Woken::value, std::move(value)};
  if (channel->is_closed() || stop.stop_requested()) co_return std::pair{Woken::ended, std::optional<T>()};
  co_return std::pair{Woken::tick, std::optional<T>()};
}

// Asks the tracker (past its minimum interval), the DHT and the cached peers afresh, and forgets the peers it knows
// of, so that libtorrent tries them again at once rather than after its reconnect delay of a minute or more, and
// drops a connection whose peer has gone. Peers still connecting are kept: one may be libtorrent's TCP retry of a
// peer that did not answer over uTP, and forgetting it would start that peer over with uTP. Waits for libtorrent's
// thread: the blocking pool only.
void search_for_peers(lt::torrent_handle handle, const std::vector<lt::tcp::endpoint>& initial_peers) {
  try {
    std::vector<lt::peer_info> peers;
    handle.get_peer_info(peers);
    const bool connecting = std::any_of(peers.begin(), peers.end(), [](const lt::peer_info& p) {
      return static_cast<bool>(p.flags & (lt::peer_info::connecting | lt::peer_info::handshake));
    });
    if (!connecting) handle.clear_peers();
    for (const auto& peer : initial_peers) handle.connect_peer(peer);
    handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
    handle.force_dht_announce();
  } catch (const boost::system::system_error&) {
    // Removed meanwhile.
  }
}

// The file system of the data folder, shared by every torrent: whether a write there failed for want of room, and
// whether there is room now.
class DataFolder {
 public:
  explicit DataFolder(fs::path root) : root_(std::move(root)) {}

  // Alert strand: a torrent's write failed for want of room.
  void out_of_space(std::string error) {
    std::lock_guard lock(mutex_);
    full_ = std::move(error);
  }

  // Room for `bytes` now: the blocks available to unprivileged writers. Those kept for root are not counted, even
  // when running as root: root in a user namespace (a rootless container) may not use them, and trying again
  // where a piece cannot be written only fetches it for nothing. A file system that cannot be asked counts as
  // roomy. Room clears the folder's full mark. Blocking.
  bool room_for(std::uint64_t bytes) {
    std::error_code ec;
    const fs::space_info space = fs::space(root_, ec);
    const bool room = ec || space.available >= bytes;
    if (room) {
      std::lock_guard lock(mutex_);
      full_.reset();
    }
    return room;
  }

  // The error of the write that found the folder full, while there is still no room for `bytes`. Blocking.
  std::optional<std::string> full_for(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      if (!full_) return std::nullopt;
    }
    if (room_for(bytes)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return full_;
  }

 private:
  const fs::path root_;
  std::mutex mutex_;
  std::optional<std::string> full_;
};

class LtTorrent final : public EngineTorrent, public std::enable_shared_from_this<LtTorrent> {
 public:
  // `want_figures` asks the engine for fresh transfer figures of its torrents; never called under this torrent's
  // mutex.
  LtTorrent(InfoHash hash, std::vector<lt::tcp::endpoint> initial_peers, bool has_metadata, bool running,
            asio::any_io_executor blocking, std::function<void()> want_figures, std::shared_ptr<DataFolder> folder)
      : hash_(hash),
        initial_peers_(std::move(initial_peers)),
        blocking_(std::move(blocking)),
        want_figures_(std::move(want_figures)),
        folder_(std::move(folder)),
        has_metadata_(has_metadata),
        running_(running) {
    // A magnet add announces by itself at once.
    next_search_ = Clock::now() + first_search_spacing;
  }

  InfoHash info_hash() const override { return hash_; }

  std::shared_ptr<const TorrentMetadata> metadata() const override {
    std::lock_guard lock(mutex_);
    return metadata_;
  }

  // Waits for libtorrent's thread: only on the blocking pool. A status read tries a torrent that could not store its
  // data again once that is due.
  EngineStats stats() const override {
    try {
      if (!is_closed()) {
        try_storage_again();
        return read_stats(handle());
      }
    } catch (const boost::system::system_error&) {
      // Removed meanwhile.
    }
    // A torrent whose stop timed out is closed and has left libtorrent.
    EngineStats out;
    out.state = EngineState::error;
    out.error = "torrent is closed";
    return out;
  }
  Status start() override {
    std::lock_guard lock(mutex_);
    if (closed_) return Error("torrent is closed");
    started_ = true;
    if (running_) return {};
    running_ = true;
    // Resuming announces by itself; a search of our own follows only when that brings no peer.
    next_search_ = Clock::now() + first_search_spacing;
    handle_.resume();
    return {};
  }

  Result<std::unique_ptr<FileStream>> open_stream(std::size_t file, std::uint64_t first, std::uint64_t end,
                                                  std::uint64_t window) override;

  // The add: binds the torrent to its libtorrent handle (the same one again when a later add finds it there).
  void attach(const lt::torrent_handle& handle) {
    std::lock_guard lock(mutex_);
    handle_ = handle;
  }
  lt::torrent_handle handle() const {
    std::lock_guard lock(mutex_);
    return handle_;
  }
  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Where the metadata stands for an add that waits for it: known, failed (the engine's error), closed, or a channel
  // that closes when one of those happens.
  struct MetadataState {
    bool known = false;
    std::optional<std::string> error;
    std::shared_ptr<Signal> wait;  // set while nothing is decided
  };
  MetadataState metadata_state() {
    std::lock_guard lock(mutex_);
    MetadataState out;
    if (closed_) {
      out.error = "torrent is closed";
    } else if (error_) {
      out.error = error_;
    } else if (has_metadata_) {
      out.known = true;
    } else {
      out.wait = std::make_shared<Signal>(1);
      metadata_waits_.push_back(out.wait);
    }
    return out;
  }

  // The metadata as the system reads it, once an add has built it from the engine's; `engine_files` maps each of
  // its files to the engine's index.
  void set_metadata(std::shared_ptr<const TorrentMetadata> metadata, std::shared_ptr<const lt::torrent_info> info,
                    std::vector<int> engine_files) {
    std::lock_guard lock(mutex_);
    if (!metadata_) {
      metadata_ = std::move(metadata);
      info_ = std::move(info);
      engine_files_ = std::move(engine_files);
    }
  }
  const lt::torrent_info& info() const {
    std::lock_guard lock(mutex_);
    return *info_;
  }

  // Alert strand.
  void on_metadata() {
    std::lock_guard lock(mutex_);
    has_metadata_ = true;
    search_spacing_ = first_search_spacing;
    wake_metadata_waits_locked();
  }
  void on_error(std::string text) {
    std::lock_guard lock(mutex_);
    if (has_metadata_ && metadata_) return;  // a stream's read reports its own failure
    error_ = std::move(text);
    wake_metadata_waits_locked();
  }
  void on_peer_connect() {
    std::lock_guard lock(mutex_);
    ++connections_;
  }
  void on_peer_disconnect() {
    std::lock_guard lock(mutex_);
    if (connections_ > 0) --connections_;
    ++dead_peers_;
    disconnected_at_ = Clock::now();
  }
  void deliver(int piece, const PieceData& data) {
    std::lock_guard lock(mutex_);
    auto [first, last] = waiters_.equal_range(piece);
    for (auto it = first; it != last; ++it) it->second->try_send(data);
    waiters_.erase(first, last);
  }
  void piece_finished(int piece) {
    std::lock_guard lock(mutex_);
    search_spacing_ = first_search_spacing;
    data_at_ = Clock::now();
    if (wants_.downloaded(piece) && !closed_)
      posting([&] { handle_.piece_priority(lt::piece_index_t(piece), lt::top_priority); });
    auto it = wanted_since_.find(piece);
    if (it == wanted_since_.end()) return;
    piece_ms_total_ += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - it->second).count());
    ++pieces_timed_;
    wanted_since_.erase(it);
  }

  // The torrent's transfer figures came (alert strand): data has come when its payload count moved.
  void on_figures(std::int64_t payload) {
    std::lock_guard lock(mutex_);
    if (payload == payload_) return;
    payload_ = payload;
    data_at_ = Clock::now();
    search_spacing_ = first_search_spacing;
  }

  // Alert strand. libtorrent stops writing a torrent whose files cannot be written (a full disk among others) and
  // only serves what it has, so the first such failure ends every waiting read, and later reads and streams fail at
  // once until the torrent is tried again (try_storage_again). True for the first failure.
  bool on_file_error(const std::string& text, bool out_of_space) {
    std::lock_guard lock(mutex_);
    return fail_storage_locked(text, out_of_space);
  }

  // A new stream or a status read (blocking pool): a torrent that found the disk full is tried again once there is
  // room for a piece, at most once per spacing: the failure is cleared and libtorrent writes again, and a write that
  // fails again records it anew. Answers the failure that still stands.
  std::optional<std::string> try_storage_again() const {
    std::uint64_t piece_bytes = 0;
    {
      std::lock_guard lock(mutex_);
      if (!fault_.due(Clock::now())) return fault_.error();
      piece_bytes = info_ ? static_cast<std::uint64_t>(info_->piece_length()) : 0;
    }
    const bool room = folder_->room_for(piece_bytes);
    {
      std::lock_guard lock(mutex_);
      if (!fault_.try_again(Clock::now(), room)) return fault_.error();
      if (!closed_) {
        posting([&] {
          // However libtorrent stopped it: upload mode after a peer's block failed to write, its error state
          // (paused) after other disk jobs.
          handle_.clear_error();
          handle_.unset_flags(lt::torrent_flags::upload_mode);
          if (running_) handle_.resume();
        });
      }
    }
    QB_INFO(log::preview_torrents, "preview torrent tries again to store its data", {"info_hash", hash_.to_hex()});
    return std::nullopt;
  }

  // A waiter for `piece`; the piece is read from disk when present, else fetched first.
  std::shared_ptr<PieceChannel> request_piece(int piece) {
    auto channel = std::make_shared<PieceChannel>(1);
    std::lock_guard lock(mutex_);
    if (closed_) {
      channel->close();
      return channel;
    }
    if (fault_.error()) {
      PieceData failed;
      failed.error = *fault_.error();
      channel->try_send(failed);
      return channel;
    }
    waiters_.emplace(piece, channel);
    // Reads a piece already there at once, else when it arrives. No call here waits for the engine's thread: the
    // reading stream would wait behind all of that thread's network work for every piece.
    handle_.set_piece_deadline(lt::piece_index_t(piece), 0, lt::torrent_handle::alert_when_available);
    return channel;
  }

  // Streams hold the pieces of their look-ahead window: those are wanted at the highest priority, and the piece
  // being read also gets a deadline (request_piece). A piece no stream wants any more goes back to priority 0
  // unless it is downloaded (PieceWants says why): resetting a deadline alone leaves the piece wanted, so the
  // windows of closed or moved streams were still downloaded.
  void hold(const detail::StreamWindow::Move& move) {
    bool began = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (move.release) {
        for (int p : wants_.unwant(*move.release)) {
          lt::piece_index_t index(p);
          handle_.reset_piece_deadline(index);
          handle_.piece_priority(index, lt::dont_download);
          wanted_since_.erase(p);
        }
      }
      if (move.claim) {
        const bool was_missing = wants_.missing();
        for (int p : wants_.want(*move.claim)) {
          handle_.piece_priority(lt::piece_index_t(p), lt::top_priority);
          wanted_since_.emplace(p, Clock::now());
        }
        began = !was_missing && wants_.missing();
      }
    }
    // Streams start fetching: a running torrent without peers looks for them now.
    if (began) need_data(Clock::now(), Clock::now());
  }

  // With nothing wanted a torrent counts as finished, and a finished torrent tells the peers it meets that it only
  // uploads: seeds then drop it, and libtorrent retries a dropped or refused peer only after a minute or more, and
  // asks a tracker again only after its minimum interval. So a running torrent that needs peers looks for them
  // (search_for_peers), at widening intervals: an add that waits for metadata without a connection, and reads that
  // wait for pieces without a connection or without data for a while (`waiting_since` is when the read began to
  // wait). Each waiting read calls this every tick.
  void need_data(Clock::time_point now, Clock::time_point waiting_since) {
    want_figures_();
    std::lock_guard lock(mutex_);
    if (closed_ || !running_ || !started_ || !wants_.missing() || now < next_search_) return;
    if (connections_ > 0 ? now - std::max(data_at_, waiting_since) < stall_limit : retrying_locked(now)) return;
    search_locked(now);
  }
  void need_metadata(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (closed_ || !running_ || has_metadata_ || connections_ > 0 || now < next_search_ || retrying_locked(now)) return;
    search_locked(now);
  }

  std::optional<std::string> storage_error() const {
    std::lock_guard lock(mutex_);
    return fault_.error();
  }

  // Ends every wait; later requests fail at once.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [piece, channel] : waiters_) channel->close();
    waiters_.clear();
    wake_metadata_waits_locked();
  }

 private:
  EngineStats read_stats(const lt::torrent_handle& handle) const {
    EngineStats out;
    lt::torrent_status st = handle.status();
    out.uploaded_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.all_time_upload));
    if (st.has_metadata) {
      std::vector<std::int64_t> progress;
      handle.file_progress(progress);
      std::vector<int> shown;
      {
        std::lock_guard lock(mutex_);
        shown = engine_files_;
      }
      for (int index : shown) {
        const std::int64_t p = static_cast<std::size_t>(index) < progress.size() ? progress[index] : 0;
        out.file_progress.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(0, p)));
      }
    }
    // A failed write comes first: libtorrent's own error is then often only its consequence (a read of a piece
    // that was never written).
    if (auto failed = storage_error()) {
      out.state = EngineState::error;
      out.error = std::move(failed);
      return out;
    }
    if (st.errc) {
      out.state = EngineState::error;
      out.error = st.errc.message();
      return out;
    }
    if (!started_) {
      out.state = EngineState::paused;
      return out;
    }
    if (!st.has_metadata || st.state == lt::torrent_status::checking_files ||
        st.state == lt::torrent_status::checking_resume_data) {
      out.state = EngineState::initializing;
      return out;
    }
    out.state = EngineState::live;
    LiveStats live;
    live.downloaded_and_checked_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.total_done));
    live.fetched_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.all_time_download));
    live.uploaded_bytes = out.uploaded_bytes;
    live.downloaded_and_checked_pieces = static_cast<std::uint64_t>(std::max(0, st.num_pieces));
    {
      std::lock_guard lock(mutex_);
      live.total_piece_download_ms = piece_ms_total_;
      if (pieces_timed_ > 0)
        live.average_piece_download_time = std::chrono::nanoseconds(piece_ms_total_ * 1000000 / pieces_timed_);
      live.peers.dead = dead_peers_;
    }
    std::vector<lt::peer_info> peers;
    handle.get_peer_info(peers);
    for (const auto& p : peers) {
      if (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake))
        ++live.peers.connecting;
      else
        ++live.peers.live;
    }
    live.peers.seen = static_cast<std::uint64_t>(std::max(0, st.list_peers));
    live.peers.queued = static_cast<std::uint64_t>(std::max(0, st.connect_candidates));
    live.download_bytes_per_second = st.download_payload_rate;
    live.upload_bytes_per_second = st.upload_payload_rate;
    std::int64_t left = st.total - st.total_done;
    if (st.download_payload_rate > 0 && left > 0)
      live.time_remaining = std::chrono::nanoseconds(left * 1000000000 / st.download_payload_rate);
    out.live = live;
    return out;
  }

  bool fail_storage_locked(const std::string& text, bool out_of_space) {
    if (!fault_.record(text, out_of_space, Clock::now())) return false;
    PieceData failed;
    failed.error = text;
    for (auto& [piece, channel] : waiters_) channel->try_send(failed);
    waiters_.clear();
    return true;
  }

  void wake_metadata_waits_locked() {
    for (auto& wait : metadata_waits_) wait->close();
    metadata_waits_.clear();
  }

  bool retrying_locked(Clock::time_point now) const { return now - disconnected_at_ < retry_grace; }

  void search_locked(Clock::time_point now) {
    next_search_ = now + search_spacing_;
    search_spacing_ = std::min<Clock::duration>(search_spacing_ * 2, max_search_spacing);
    QB_DEBUG(log::preview_torrents, "preview torrent looks for peers", {"info_hash", hash_.to_hex()});
    asio::post(blocking_, [handle = handle_, peers = initial_peers_] { search_for_peers(handle, peers); });
  }

  const InfoHash hash_;
  const std::vector<lt::tcp::endpoint> initial_peers_;
  const asio::any_io_executor blocking_;
  const std::function<void()> want_figures_;
  const std::shared_ptr<DataFolder> folder_;
  mutable std::mutex mutex_;
  lt::torrent_handle handle_;
  bool closed_ = false;
  bool has_metadata_;
  bool running_;                      // libtorrent runs it: added from a magnet, or started by a stream
  std::atomic<bool> started_{false};  // a stream started it
  std::optional<std::string> error_;
  mutable detail::StorageFault fault_;  // a status read may clear it for a try
  std::vector<std::shared_ptr<Signal>> metadata_waits_;
  std::shared_ptr<const TorrentMetadata> metadata_;
  std::shared_ptr<const lt::torrent_info> info_;
  std::vector<int> engine_files_;  // the engine's index of each file of `metadata_`
  std::uint64_t connections_ = 0;
  std::uint64_t dead_peers_ = 0;
  Clock::time_point next_search_;
  Clock::duration search_spacing_ = first_search_spacing;
  std::int64_t payload_ = 0;     // bytes of payload received, as the last figures said
  Clock::time_point data_at_{};  // when data last came
  Clock::time_point disconnected_at_{};
  std::multimap<int, std::shared_ptr<PieceChannel>> waiters_;
  detail::PieceWants wants_;
  std::map<int, Clock::time_point> wanted_since_;
  std::uint64_t piece_ms_total_ = 0;
  std::uint64_t pieces_timed_ = 0;
};

class LtStream final : public FileStream {
 public:
  LtStream(std::shared_ptr<LtTorrent> torrent, std::int64_t position, std::int64_t end, std::uint64_t window)
      : torrent_(std::move(torrent)),
        piece_length_(torrent_->info().piece_length()),
        position_(position),
        end_(end),
        window_(piece_length_, end, static_cast<std::int64_t>(std::min<std::uint64_t>(window, INT64_MAX))) {
    // Wanted before the torrent is started, so that it never meets its peers as a finished torrent.
    torrent_->hold(window_.move_to(position_));
  }

  ~LtStream() override {
    if (auto held = window_.held()) torrent_->hold({held, std::nullopt});
  }

  asio::awaitable<Result<std::size_t>> read(std::span<char> buffer) override {
    if (position_ >= end_ || buffer.empty()) co_return std::size_t{0};
    const int piece = static_cast<int>(position_ / piece_length_);
    torrent_->hold(window_.move_to(position_));
    if (current_piece_ != piece) {
      std::shared_ptr<PieceChannel> channel;
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) co_return Error("preview stream cancelled");
        channel = torrent_->request_piece(piece);
        pending_ = channel;
      }
      const auto asked = Clock::now();
      std::optional<PieceData> got;
      while (true) {
        auto [woken, value] = co_await receive_or_tick(channel, Clock::now() + wait_tick, {});
        if (woken != Woken::tick) {
          got = std::move(value);
          break;
        }
        torrent_->need_data(Clock::now(), asked);
      }
      {
        std::lock_guard lock(mutex_);
        pending_.reset();
      }
      if (!got) co_return Error("preview stream cancelled");
      if (got->error) co_return Error(*got->error);
      current_ = std::move(*got);
      current_piece_ = piece;
    }
    const std::int64_t offset = position_ - static_cast<std::int64_t>(piece) * piece_length_;
    const std::int64_t available = std::min<std::int64_t>(current_.size - offset, end_ - position_);
    if (available <= 0) co_return Error("piece shorter than expected");
    const auto n =
        static_cast<std::size_t>(std::min<std::int64_t>(available, static_cast<std::int64_t>(buffer.size())));
    std::memcpy(buffer.data(), current_.buffer.get() + offset, n);
    position_ += static_cast<std::int64_t>(n);
    co_return n;
  }

  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (pending_) pending_->close();
  }

 private:
  std::shared_ptr<LtTorrent> torrent_;
  const std::int64_t piece_length_;
  std::int64_t position_;
  const std::int64_t end_;
  detail::StreamWindow window_;
  int current_piece_ = -1;
  PieceData current_;
  std::mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<PieceChannel> pending_;
};

Result<std::unique_ptr<FileStream>> LtTorrent::open_stream(std::size_t file, std::uint64_t first, std::uint64_t end,
                                                           std::uint64_t window) {
  if (auto failed = try_storage_again()) return Error(*failed);
  std::shared_ptr<const lt::torrent_info> info;
  lt::file_index_t index;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Error("torrent is closed");
    if (!info_) return Error("torrent is not resolved");
    if (file >= engine_files_.size()) return Error("file index is out of range");
    info = info_;
    index = lt::file_index_t(engine_files_[file]);
  }
  const lt::file_storage& files = info->files();
  auto size = static_cast<std::uint64_t>(files.file_size(index));
  if (first >= end || end > size) return Error("invalid file range");
  if (window == 0) return Error("invalid look-ahead window");
  auto base = static_cast<std::uint64_t>(files.file_offset(index));
  // Another torrent found the folder full and there is still no room for a piece: a stream whose first piece must
  // be fetched would answer its headers and then end empty, so it fails here and the torrent records why.
  const auto piece_bytes = static_cast<std::uint64_t>(info->piece_length());
  if (auto full = folder_->full_for(piece_bytes)) {
    const lt::piece_index_t piece(static_cast<int>((base + first) / piece_bytes));
    bool have = false;
    posting([&] { have = handle().have_piece(piece); });
    if (!have) {
      bool first_failure = false;
      {
        std::lock_guard lock(mutex_);
        first_failure = fail_storage_locked(*full, true);
      }
      if (first_failure)
        QB_WARN(log::preview_torrents, "preview torrent cannot store its data", {"info_hash", hash_.to_hex()},
                {"error", *full});
      return Error(*full);
    }
  }
  return std::unique_ptr<FileStream>(std::make_unique<LtStream>(
      shared_from_this(), static_cast<std::int64_t>(base + first), static_cast<std::int64_t>(base + end), window));
}

class LtEngine final : public Engine, public std::enable_shared_from_this<LtEngine> {
 public:
  LtEngine(asio::any_io_executor io, asio::any_io_executor blocking, fs::path data_dir)
      : alerts_(asio::make_strand(io)),
        blocking_(std::move(blocking)),
        data_dir_(std::move(data_dir)),
        folder_(std::make_shared<DataFolder>(data_dir_)) {}

  ~LtEngine() override { shut(); }

  asio::awaitable<Result<std::shared_ptr<EngineSession>>> create_session(std::stop_token stop) override;

  asio::awaitable<void> close() override {
    auto self = shared_from_this();
    auto job = [self] { self->shut(); };
    co_await async::run_blocking(blocking_, std::move(job));
  }

  // The shared libtorrent session, created on first use. Blocks: the blocking pool only.
  Result<lt::session*> session() {
    std::lock_guard lock(mutex_);
    if (closed_) return Error("preview engine is closed");
    if (!session_) {
      try {
        session_ = std::make_unique<lt::session>(lt::session_params(preview_settings()));
      } catch (const std::exception& e) {
        return Error(e.what()).context("failed to start the torrent engine");
      }
      QB_INFO(log::preview_torrents, "preview torrent engine started", {"listen_interfaces", listen_interfaces},
              {"incoming_connections", "refused"});
      std::weak_ptr<LtEngine> weak = weak_from_this();
      auto strand = alerts_;
      session_->set_alert_notify([weak, strand] {
        asio::post(strand, [weak] {
          if (auto engine = weak.lock()) engine->drain_alerts();
        });
      });
    }
    return session_.get();
  }

  // The engine's torrent for this info hash: the one already added and still open, else a new one. Made before
  // libtorrent adds it, so that no alert about it can come first.
  std::shared_ptr<LtTorrent> track(const InfoHash& hash, std::vector<lt::tcp::endpoint> initial_peers,
                                   bool has_metadata) {
    std::lock_guard lock(mutex_);
    auto& slot = torrents_[hash.to_hex()];
    if (auto existing = slot.lock(); existing && !existing->is_closed()) return existing;
    std::weak_ptr<LtEngine> weak = weak_from_this();
    auto want_figures = [weak] {
      if (auto engine = weak.lock()) engine->want_figures();
    };
    auto torrent = std::make_shared<LtTorrent>(hash, std::move(initial_peers), has_metadata, !has_metadata, blocking_,
                                               std::move(want_figures), folder_);
    slot = torrent;
    return torrent;
  }

  // Asks libtorrent for the transfer figures of every torrent that changed, at most once a second; they come as an
  // alert.
  void want_figures() {
    const auto now = Clock::now().time_since_epoch().count();
    auto last = figures_asked_.load();
    if (now - last < std::chrono::duration_cast<Clock::duration>(figures_spacing).count()) return;
    if (!figures_asked_.compare_exchange_strong(last, now)) return;
    std::lock_guard lock(mutex_);
    if (session_) session_->post_torrent_updates({});
  }

  // Whether another open torrent holds `handle`. Named by its other hash (its v1 hash, or its v2 hash truncated), a
  // torrent the engine already has is the same libtorrent torrent, which two entries must not share: each would
  // stop and purge it under the other.
  bool held_by_another(const LtTorrent& torrent, const lt::torrent_handle& handle) {
    std::lock_guard lock(mutex_);
    for (const std::string& key : detail::torrent_keys(handle.info_hashes())) {
      auto it = torrents_.find(key);
      if (it == torrents_.end()) continue;
      auto other = it->second.lock();
      if (other && other.get() != &torrent && !other->is_closed() && other->handle() == handle) return true;
    }
    return false;
  }

  const fs::path& data_dir() const { return data_dir_; }
  const asio::any_io_executor& blocking() const { return blocking_; }

 private:
  void drain_alerts() {
    std::lock_guard lock(mutex_);
    if (!session_) return;
    std::vector<lt::alert*> alerts;
    session_->pop_alerts(&alerts);
    // Alert pointers die at the next pop: copy out what is needed now.
    for (lt::alert* a : alerts) {
      if (auto* su = lt::alert_cast<lt::state_update_alert>(a)) {
        for (const lt::torrent_status& st : su->status) {
          if (auto t = find_locked(st.handle)) t->on_figures(st.total_payload_download);
        }
        continue;
      }
      auto* ta = dynamic_cast<lt::torrent_alert*>(a);
      if (ta == nullptr) continue;
      auto t = find_locked(ta->handle);
      if (!t) continue;
      if (auto* rp = lt::alert_cast<lt::read_piece_alert>(a)) {
        PieceData data{rp->buffer, rp->size, std::nullopt};
        if (rp->error) data.error = rp->error.message();
        t->deliver(static_cast<int>(rp->piece), data);
      } else if (auto* pf = lt::alert_cast<lt::piece_finished_alert>(a)) {
        t->piece_finished(static_cast<int>(pf->piece_index));
      } else if (lt::alert_cast<lt::metadata_received_alert>(a)) {
        t->on_metadata();
      } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
        const std::string text = fe->error.message();
        const bool out_of_space = fe->error == boost::system::errc::no_space_on_device;
        if (out_of_space) folder_->out_of_space(text);
        if (t->on_file_error(text, out_of_space))
          QB_WARN(log::preview_torrents, "preview torrent cannot store its data",
                  {"info_hash", t->info_hash().to_hex()}, {"file", to_valid_utf8(fe->filename())}, {"error", text});
      } else if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) {
        t->on_error(te->error.message());
      } else if (lt::alert_cast<lt::peer_connect_alert>(a)) {
        t->on_peer_connect();
      } else if (lt::alert_cast<lt::peer_disconnected_alert>(a)) {
        t->on_peer_disconnect();
      }
    }
  }

  // The open torrent of an alert's handle, under whichever hash its magnet named it by; a removed torrent's late
  // alerts find nothing.
  std::shared_ptr<LtTorrent> find_locked(const lt::torrent_handle& handle) {
    if (!handle.is_valid()) return nullptr;
    for (const std::string& key : detail::torrent_keys(handle.info_hashes())) {
      auto it = torrents_.find(key);
      if (it == torrents_.end()) continue;
      auto t = it->second.lock();
      if (!t) {
        torrents_.erase(it);
        continue;
      }
      const lt::torrent_handle attached = t->handle();
      if (!attached.is_valid() || attached == handle) return t;
    }
    return nullptr;
  }

  void shut() {
    std::unique_ptr<lt::session> session;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      session = std::move(session_);
      if (session) session->set_alert_notify([] {});
    }
    // The destructor waits for the engine's threads.
    session.reset();
  }

  asio::strand<asio::any_io_executor> alerts_;
  asio::any_io_executor blocking_;
  fs::path data_dir_;
  std::shared_ptr<DataFolder> folder_;
  std::mutex mutex_;
  bool closed_ = false;
  std::unique_ptr<lt::session> session_;
  std::unordered_map<std::string, std::weak_ptr<LtTorrent>> torrents_;
  std::atomic<Clock::rep> figures_asked_{0};
};

// The system's own reading of the metadata, with the paths and sizes libtorrent stores the files under, and the
// engine's index of each file shown.
struct EngineMetadata {
  std::shared_ptr<const TorrentMetadata> metadata;
  std::vector<int> engine_files;
};
Result<EngineMetadata> metadata_of(const InfoHash& hash, const lt::torrent_info& info) {
  auto section = info.info_section();
  auto listing =
      list_info_files(std::string_view(section.data(), static_cast<std::size_t>(section.size())), max_listed_files);
  if (!listing) return std::move(listing).error();
  if (listing->files.size() != static_cast<std::size_t>(info.num_files()))
    return Error("engine and metadata disagree on the file list");
  auto shown = detail::shown_files(info.files());
  auto metadata = std::make_shared<TorrentMetadata>();
  metadata->info_hash = hash;
  metadata->info_bytes.assign(section.data(), static_cast<std::size_t>(section.size()));
  metadata->name = std::move(listing->name);
  metadata->files = std::move(shown.files);
  return EngineMetadata{std::move(metadata), std::move(shown.engine_index)};
}

class LtSession final : public EngineSession {
 public:
  explicit LtSession(std::shared_ptr<LtEngine> engine) : engine_(std::move(engine)) {}

  asio::awaitable<std::optional<Result<std::shared_ptr<EngineTorrent>>>> add(AddTorrent request,
                                                                             Clock::time_point deadline,
                                                                             std::stop_token stop) override {
    using Out = std::optional<Result<std::shared_ptr<EngineTorrent>>>;
    auto session = engine_->session();
    if (!session) co_return Out(std::move(session).error());
    lt::session* ses = *session;

    lt::add_torrent_params params;
    std::shared_ptr<const lt::torrent_info> given;
    if (request.torrent_bytes) {
      lt::error_code ec;
      auto info = std::make_shared<lt::torrent_info>(*request.torrent_bytes, ec, lt::from_span);
      if (ec) co_return Out(Error(ec.message()));
      params.file_priorities.assign(static_cast<std::size_t>(info->num_files()), lt::dont_download);
      given = info;
      params.ti = std::move(info);
    } else {
      params.info_hashes.v1 = to_lt(request.info_hash);
    }
    // Only what the magnet itself names: no web seeds, no peers from it, no file selection.
    params.trackers = request.trackers;
    for (const NetAddress& peer : request.peers) {
      boost::system::error_code ec;
      auto address = asio::ip::make_address(peer.ip.to_string(), ec);
      if (!ec) params.peers.emplace_back(address, peer.port);
    }
    std::vector<lt::tcp::endpoint> initial_peers = params.peers;
    params.save_path = (engine_->data_dir() / request.info_hash.to_hex()).string();
    params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    params.flags |= lt::torrent_flags::default_dont_download;
    // A paused torrent never fetches its metadata, so one added from a magnet runs, with nothing wanted, until a
    // stream selects. One added with its metadata stays paused until then: with nothing wanted it would meet its
    // peers as a finished torrent, and seeds drop those.
    if (params.ti) params.flags |= lt::torrent_flags::paused;

    auto torrent = engine_->track(request.info_hash, initial_peers, params.ti != nullptr);
    // A torrent still there from an add whose caller went away: this add gets the same handle and takes over its
    // wait for metadata.
    auto add_job = [ses, params = std::move(params)]() mutable -> std::pair<lt::torrent_handle, std::string> {
      lt::error_code ec;
      lt::torrent_handle handle = ses->add_torrent(std::move(params), ec);
      return {handle, ec ? ec.message() : std::string()};
    };
    auto [handle, add_error] = co_await async::run_blocking(engine_->blocking(), std::move(add_job));
    if (!add_error.empty()) co_return Out(Error(add_error));
    if (!handle.is_valid()) co_return Out(Error("torrent did not return a managed handle"));
    if (engine_->held_by_another(*torrent, handle)) {
      torrent->close();
      co_return Out(Error("torrent is already open under another info hash"));
    }
    torrent->attach(handle);
    remember(torrent);

    // The metadata, by alert.
    while (true) {
      auto state = torrent->metadata_state();
      if (state.error) co_return Out(Error(*state.error));
      if (state.known) break;
      torrent->need_metadata(Clock::now());
      const auto until = std::min(deadline, Clock::now() + wait_tick);
      auto woken = co_await receive_or_tick(state.wait, until, stop);
      if (stop.stop_requested()) co_return std::nullopt;
      if (woken.first == Woken::tick && Clock::now() >= deadline) co_return std::nullopt;
    }

    if (!torrent->metadata()) {
      if (!given) {
        auto file_job = [handle = handle] { return handle.torrent_file(); };
        given = co_await async::run_blocking(engine_->blocking(), std::move(file_job));
        if (!given) co_return Out(Error("torrent is not resolved"));
        // Files the engine learnt of from peers start unwanted as well.
        posting([&, count = given->num_files()] {
          handle.prioritize_files(
              std::vector<lt::download_priority_t>(static_cast<std::size_t>(count), lt::dont_download));
        });
      }
      auto metadata = metadata_of(request.info_hash, *given);
      if (!metadata) co_return Out(std::move(metadata).error());
      torrent->set_metadata(std::move(metadata->metadata), std::move(given), std::move(metadata->engine_files));
    }
    co_return Out(std::shared_ptr<EngineTorrent>(std::move(torrent)));
  }

  asio::awaitable<void> stop() override {
    std::vector<std::shared_ptr<LtTorrent>> torrents;
    {
      std::lock_guard lock(mutex_);
      torrents.swap(torrents_);
    }
    // Closed first: every wait ends and no stream touches the handle once it is removed.
    for (auto& t : torrents) t->close();
    auto session = engine_->session();
    std::vector<lt::torrent_handle> handles;
    for (auto& t : torrents) {
      lt::torrent_handle h = t->handle();
      if (!h.is_valid()) continue;
      posting([&] {
        h.pause();
        // The shared engine keeps nothing of a stopped entry, so a later resolve can add the torrent again.
        if (session) (*session)->remove_torrent(h);
      });
      handles.push_back(h);
    }
    auto until = Clock::now() + removal_wait;
    while (Clock::now() < until &&
           std::any_of(handles.begin(), handles.end(), [](const lt::torrent_handle& h) { return h.is_valid(); }))
      co_await async::sleep_for(std::chrono::milliseconds(20), {});
  }

 private:
  void remember(const std::shared_ptr<LtTorrent>& torrent) {
    std::lock_guard lock(mutex_);
    if (std::find(torrents_.begin(), torrents_.end(), torrent) == torrents_.end()) torrents_.push_back(torrent);
  }

  std::shared_ptr<LtEngine> engine_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<LtTorrent>> torrents_;
};

asio::awaitable<Result<std::shared_ptr<EngineSession>>> LtEngine::create_session(std::stop_token) {
  auto self = shared_from_this();
  auto job = [self] { return self->session(); };
  auto session = co_await async::run_blocking(blocking_, std::move(job));
  if (!session) co_return std::move(session).error();
  co_return std::shared_ptr<EngineSession>(std::make_shared<LtSession>(self));
}

}  // namespace

std::shared_ptr<Engine> make_libtorrent_engine(asio::any_io_executor io, asio::any_io_executor blocking,
                                               fs::path data_dir) {
  return std::make_shared<LtEngine>(std::move(io), std::move(blocking), std::move(data_dir));
}

}  // namespace qb::preview
