#include "preview/torrents/libtorrent_engine.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/shared_array.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "common/async/channel.hpp"
#include "common/async/run_blocking.hpp"
#include "common/log.hpp"
#include "metadata/info_dict.hpp"

namespace qb::preview {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t max_listed_files = 1000000;
constexpr auto poll_interval = std::chrono::milliseconds(50);
constexpr auto removal_wait = std::chrono::seconds(1);
constexpr auto peer_search_spacing = std::chrono::seconds(30);

struct PieceData {
  boost::shared_array<char> buffer;
  int size = 0;
  std::optional<std::string> error;
};
using PieceChannel = async::Channel<PieceData>;

lt::settings_pack preview_settings() {
  lt::settings_pack s;
  // Without a listen socket libtorrent runs neither the DHT nor trackers; incoming peers stay refused.
  s.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:0,[::]:0");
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

std::string key_of(const lt::torrent_handle& handle) {
  auto v1 = handle.info_hashes().v1;
  return hex_lower(std::string_view(v1.data(), v1.size()));
}

class LtEngine;

class LtTorrent final : public EngineTorrent, public std::enable_shared_from_this<LtTorrent> {
 public:
  LtTorrent(lt::torrent_handle handle, InfoHash hash, std::shared_ptr<const TorrentMetadata> metadata,
            std::shared_ptr<const lt::torrent_info> info, std::vector<lt::tcp::endpoint> initial_peers)
      : handle_(std::move(handle)),
        hash_(hash),
        metadata_(std::move(metadata)),
        info_(std::move(info)),
        initial_peers_(std::move(initial_peers)) {}

  InfoHash info_hash() const override { return hash_; }
  std::shared_ptr<const TorrentMetadata> metadata() const override { return metadata_; }

  EngineStats stats() const override {
    EngineStats out;
    lt::torrent_status st = handle_.status();
    out.uploaded_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.all_time_upload));
    if (st.has_metadata) {
      std::vector<std::int64_t> progress;
      handle_.file_progress(progress);
      for (auto p : progress) out.file_progress.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(0, p)));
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
    }
    std::vector<lt::peer_info> peers;
    handle_.get_peer_info(peers);
    for (const auto& p : peers) {
      if (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake))
        ++live.peers.connecting;
      else
        ++live.peers.live;
    }
    live.peers.seen = static_cast<std::uint64_t>(std::max(0, st.list_peers));
    live.peers.queued = static_cast<std::uint64_t>(std::max(0, st.connect_candidates));
    live.peers.dead = dead_peers_.load();
    live.download_bytes_per_second = st.download_payload_rate;
    live.upload_bytes_per_second = st.upload_payload_rate;
    std::int64_t left = st.total - st.total_done;
    if (st.download_payload_rate > 0 && left > 0)
      live.time_remaining = std::chrono::nanoseconds(left * 1000000000 / st.download_payload_rate);
    out.live = live;
    return out;
  }

  Status start() override {
    handle_.resume();
    started_ = true;
    return {};
  }

  Result<std::unique_ptr<FileStream>> open_stream(std::size_t file, std::uint64_t first, std::uint64_t end,
                                                  std::uint64_t window) override;

  // A waiter for `piece`; the piece is read from disk when present, else fetched first.
  std::shared_ptr<PieceChannel> request_piece(int piece) {
    auto channel = std::make_shared<PieceChannel>(1);
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        channel->close();
        return channel;
      }
      waiters_.emplace(piece, channel);
    }
    // Reads a piece already there at once, else when it arrives. No call here waits for the engine's thread: the
    // reading stream would wait behind all of that thread's network work for every piece.
    handle_.set_piece_deadline(lt::piece_index_t(piece), 0, lt::torrent_handle::alert_when_available);
    return channel;
  }

  void deliver(int piece, const PieceData& data) {
    std::lock_guard lock(mutex_);
    auto [first, last] = waiters_.equal_range(piece);
    for (auto it = first; it != last; ++it) it->second->try_send(data);
    waiters_.erase(first, last);
  }

  void piece_finished(int piece) {
    std::lock_guard lock(mutex_);
    auto it = wanted_since_.find(piece);
    if (it == wanted_since_.end()) return;
    piece_ms_total_ += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - it->second).count());
    ++pieces_timed_;
    wanted_since_.erase(it);
  }

  void peer_gone() { ++dead_peers_; }

  // Streams hold the pieces of their look-ahead window: those are wanted at the highest priority, and the piece
  // being read also gets a deadline (request_piece). A piece no stream wants any more goes back to priority 0:
  // resetting a deadline alone leaves the piece wanted, so the windows of closed or moved streams were still
  // downloaded.
  void want(int first, int last) {
    std::lock_guard lock(mutex_);
    const bool was_idle = wanted_.empty();
    bool fetching = false;
    for (int p = first; p <= last; ++p) {
      if (wanted_[p]++ > 0) continue;
      // (Raising a piece that is already there changes nothing.)
      handle_.piece_priority(lt::piece_index_t(p), lt::top_priority);
      wanted_since_.emplace(p, Clock::now());
      fetching = true;
    }
    if (was_idle && fetching) find_peers_locked();
  }
  void unwant(int first, int last) {
    std::lock_guard lock(mutex_);
    for (int p = first; p <= last; ++p) {
      auto it = wanted_.find(p);
      if (it == wanted_.end()) continue;
      if (--it->second > 0) continue;
      wanted_.erase(it);
      lt::piece_index_t index(p);
      handle_.reset_piece_deadline(index);
      handle_.piece_priority(index, lt::dont_download);
      wanted_since_.erase(p);
    }
  }

  // With nothing wanted the torrent counts as finished, and a finished torrent tells the peers it meets that it
  // only uploads: seeds then drop it, and a dropped peer is retried only after a minute or more. So when streams
  // start fetching with no peer connected, forget those peers and ask the tracker, the DHT and the cached peers
  // afresh (at most every 30 s).
  void find_peers_locked() {
    lt::torrent_status st = handle_.status({});
    if (st.flags & lt::torrent_flags::paused) return;  // resuming announces by itself
    if (st.num_peers > 0) return;
    const auto now = Clock::now();
    if (last_peer_search_ && now - *last_peer_search_ < peer_search_spacing) return;
    last_peer_search_ = now;
    handle_.clear_peers();
    for (const auto& peer : initial_peers_) handle_.connect_peer(peer);
    handle_.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
    handle_.force_dht_announce();
  }

  // Ends every waiting read; later requests fail at once.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [piece, channel] : waiters_) channel->close();
    waiters_.clear();
  }

  const lt::torrent_handle& handle() const { return handle_; }
  const lt::torrent_info& info() const { return *info_; }

 private:
  lt::torrent_handle handle_;
  InfoHash hash_;
  std::shared_ptr<const TorrentMetadata> metadata_;
  std::shared_ptr<const lt::torrent_info> info_;
  const std::vector<lt::tcp::endpoint> initial_peers_;
  std::optional<Clock::time_point> last_peer_search_;
  std::atomic<bool> started_{false};
  std::atomic<std::uint64_t> dead_peers_{0};
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::multimap<int, std::shared_ptr<PieceChannel>> waiters_;
  std::map<int, int> wanted_;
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
        window_(static_cast<std::int64_t>(std::min<std::uint64_t>(window, INT64_MAX))) {
    // Wanted before the torrent is started, so that it never meets its peers as a finished torrent.
    hold_window(static_cast<int>(position_ / piece_length_));
  }

  ~LtStream() override {
    if (held_first_ >= 0) torrent_->unwant(held_first_, held_last_);
  }

  asio::awaitable<Result<std::size_t>> read(std::span<char> buffer) override {
    if (position_ >= end_ || buffer.empty()) co_return std::size_t{0};
    const int piece = static_cast<int>(position_ / piece_length_);
    hold_window(piece);
    if (current_piece_ != piece) {
      std::shared_ptr<PieceChannel> channel;
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) co_return Error("preview stream cancelled");
        channel = torrent_->request_piece(piece);
        pending_ = channel;
      }
      auto got = co_await channel->receive();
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
  void hold_window(int reading) {
    const std::int64_t ahead = std::min(end_, position_ + std::max<std::int64_t>(window_, 1));
    const int last = static_cast<int>((ahead - 1) / piece_length_);
    if (held_first_ < 0) {
      torrent_->want(reading, last);
    } else {
      if (reading > held_first_) torrent_->unwant(held_first_, std::min(reading - 1, held_last_));
      if (last > held_last_) torrent_->want(std::max(held_last_ + 1, reading), last);
    }
    held_first_ = reading;
    held_last_ = std::max(last, held_last_);
  }

  std::shared_ptr<LtTorrent> torrent_;
  const std::int64_t piece_length_;
  std::int64_t position_;
  const std::int64_t end_;
  const std::int64_t window_;
  int held_first_ = -1;
  int held_last_ = -1;
  int current_piece_ = -1;
  PieceData current_;
  std::mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<PieceChannel> pending_;
};

Result<std::unique_ptr<FileStream>> LtTorrent::open_stream(std::size_t file, std::uint64_t first, std::uint64_t end,
                                                           std::uint64_t window) {
  const lt::file_storage& files = info_->files();
  if (file >= static_cast<std::size_t>(files.num_files())) return Error("file index is out of range");
  lt::file_index_t index(static_cast<int>(file));
  auto size = static_cast<std::uint64_t>(files.file_size(index));
  if (first >= end || end > size) return Error("invalid file range");
  if (window == 0) return Error("invalid look-ahead window");
  auto base = static_cast<std::uint64_t>(files.file_offset(index));
  return std::unique_ptr<FileStream>(std::make_unique<LtStream>(
      shared_from_this(), static_cast<std::int64_t>(base + first), static_cast<std::int64_t>(base + end), window));
}

class LtEngine final : public Engine, public std::enable_shared_from_this<LtEngine> {
 public:
  LtEngine(asio::any_io_executor io, asio::any_io_executor blocking, fs::path data_dir)
      : alerts_(asio::make_strand(io)), blocking_(std::move(blocking)), data_dir_(std::move(data_dir)) {}

  ~LtEngine() override { shut(); }

  asio::awaitable<Result<std::shared_ptr<EngineSession>>> create_session(std::stop_token stop) override;

  asio::awaitable<void> close() override {
    auto self = shared_from_this();
    auto job = [self] { self->shut(); };
    co_await async::run_blocking(blocking_, std::move(job));
  }

  // The shared libtorrent session, created on first use.
  Result<lt::session*> session() {
    std::lock_guard lock(mutex_);
    if (closed_) return Error("preview engine is closed");
    if (!session_) {
      try {
        session_ = std::make_unique<lt::session>(lt::session_params(preview_settings()));
      } catch (const std::exception& e) {
        return Error(e.what()).context("failed to start the torrent engine");
      }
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

  void track(const std::shared_ptr<LtTorrent>& torrent) {
    std::lock_guard lock(mutex_);
    torrents_[key_of(torrent->handle())] = torrent;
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
      if (auto* rp = lt::alert_cast<lt::read_piece_alert>(a)) {
        if (auto t = find_locked(rp->handle)) {
          PieceData data{rp->buffer, rp->size, std::nullopt};
          if (rp->error) data.error = rp->error.message();
          t->deliver(static_cast<int>(rp->piece), data);
        }
      } else if (auto* pf = lt::alert_cast<lt::piece_finished_alert>(a)) {
        if (auto t = find_locked(pf->handle)) t->piece_finished(static_cast<int>(pf->piece_index));
      } else if (auto* pd = lt::alert_cast<lt::peer_disconnected_alert>(a)) {
        if (auto t = find_locked(pd->handle)) t->peer_gone();
      }
    }
  }

  std::shared_ptr<LtTorrent> find_locked(const lt::torrent_handle& handle) {
    if (!handle.is_valid()) return nullptr;
    auto it = torrents_.find(key_of(handle));
    if (it == torrents_.end()) return nullptr;
    auto t = it->second.lock();
    if (!t) torrents_.erase(it);
    return t;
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
  std::mutex mutex_;
  bool closed_ = false;
  std::unique_ptr<lt::session> session_;
  std::unordered_map<std::string, std::weak_ptr<LtTorrent>> torrents_;
};

asio::awaitable<void> pause_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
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
    if (request.torrent_bytes) {
      lt::error_code ec;
      auto info = std::make_shared<lt::torrent_info>(*request.torrent_bytes, ec, lt::from_span);
      if (ec) co_return Out(Error(ec.message()));
      params.file_priorities.assign(static_cast<std::size_t>(info->num_files()), lt::dont_download);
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

    auto add_job = [ses, params = std::move(params)]() mutable -> std::pair<lt::torrent_handle, std::string> {
      lt::error_code ec;
      lt::torrent_handle handle = ses->add_torrent(std::move(params), ec);
      return {handle, ec ? ec.message() : std::string()};
    };
    auto [handle, add_error] = co_await async::run_blocking(engine_->blocking(), std::move(add_job));
    if (!add_error.empty()) co_return Out(Error(add_error));
    if (!handle.is_valid()) co_return Out(Error("torrent did not return a managed handle"));
    {
      std::lock_guard lock(mutex_);
      handles_.push_back(handle);
    }

    while (true) {
      if (stop.stop_requested()) co_return std::nullopt;
      lt::torrent_status st = handle.status();
      if (st.errc) co_return Out(Error(st.errc.message()));
      if (st.has_metadata) break;
      if (Clock::now() >= deadline) co_return std::nullopt;
      co_await pause_for(std::min<Clock::duration>(poll_interval, deadline - Clock::now()));
    }

    auto info = handle.torrent_file();
    if (!info) co_return Out(Error("torrent is not resolved"));
    auto section = info->info_section();
    auto listing =
        list_info_files(std::string_view(section.data(), static_cast<std::size_t>(section.size())), max_listed_files);
    if (!listing) co_return Out(std::move(listing).error());
    if (listing->files.size() != static_cast<std::size_t>(info->num_files()))
      co_return Out(Error("engine and metadata disagree on the file list"));
    auto metadata = std::make_shared<TorrentMetadata>();
    metadata->info_hash = request.info_hash;
    metadata->info_bytes.assign(section.data(), static_cast<std::size_t>(section.size()));
    metadata->name = std::move(listing->name);
    metadata->files = std::move(listing->files);
    // Files the engine learnt of from peers start unwanted as well.
    handle.prioritize_files(std::vector<lt::download_priority_t>(metadata->files.size(), lt::dont_download));
    auto torrent = std::make_shared<LtTorrent>(handle, request.info_hash, std::move(metadata), std::move(info),
                                               std::move(initial_peers));
    engine_->track(torrent);
    {
      std::lock_guard lock(mutex_);
      torrents_.push_back(torrent);
    }
    co_return Out(std::shared_ptr<EngineTorrent>(std::move(torrent)));
  }

  asio::awaitable<void> stop() override {
    std::vector<lt::torrent_handle> handles;
    std::vector<std::shared_ptr<LtTorrent>> torrents;
    {
      std::lock_guard lock(mutex_);
      handles.swap(handles_);
      torrents.swap(torrents_);
    }
    for (auto& t : torrents) t->close();
    auto session = engine_->session();
    for (auto& h : handles) {
      if (!h.is_valid()) continue;
      h.pause();
      // The shared engine keeps nothing of a stopped entry, so a later resolve can add the torrent again.
      if (session) (*session)->remove_torrent(h);
    }
    auto until = Clock::now() + removal_wait;
    while (Clock::now() < until &&
           std::any_of(handles.begin(), handles.end(), [](const lt::torrent_handle& h) { return h.is_valid(); }))
      co_await pause_for(std::chrono::milliseconds(20));
  }

 private:
  std::shared_ptr<LtEngine> engine_;
  std::mutex mutex_;
  std::vector<lt::torrent_handle> handles_;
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
