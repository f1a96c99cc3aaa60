#pragma once

// What the preview needs of a BitTorrent client engine. The production engine is libtorrent
// (libtorrent_engine.hpp); tests put a fake behind the same interface.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/file_record.hpp"
#include "common/info_hash.hpp"
#include "common/net_address.hpp"
#include "common/result.hpp"
#include "config/config.hpp"

namespace qb::preview {

// A torrent's metadata: its name as the system's own info-dictionary reader sees it, its files as the engine stores
// them.
struct TorrentMetadata {
  InfoHash info_hash;
  std::string info_bytes;           // the raw info dictionary
  std::optional<std::string> name;  // absent when the dictionary has none
  // In dictionary order; each path is the one the engine stores the file under, below the torrent's folder,
  // components joined with "/".
  std::vector<FileRecord> files;
};

enum class EngineState { initializing, live, paused, error };

struct PeerCounts {
  std::uint64_t queued = 0, connecting = 0, live = 0, seen = 0, dead = 0, not_needed = 0, steals = 0;
};

struct LiveStats {
  std::uint64_t downloaded_and_checked_bytes = 0;
  std::uint64_t fetched_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t downloaded_and_checked_pieces = 0;
  std::uint64_t total_piece_download_ms = 0;
  PeerCounts peers;
  std::optional<std::chrono::nanoseconds> average_piece_download_time;
  double download_bytes_per_second = 0;
  double upload_bytes_per_second = 0;
  std::optional<std::chrono::nanoseconds> time_remaining;
};

struct EngineStats {
  EngineState state = EngineState::initializing;
  std::vector<std::uint64_t> file_progress;
  std::optional<std::string> error;
  std::uint64_t uploaded_bytes = 0;
  std::optional<LiveStats> live;
};

// A readable range of one file that fetches the pieces it reaches.
class FileStream {
 public:
  virtual ~FileStream() = default;
  // Bytes read into `buffer`, 0 at the end of the range; waits while the pieces are not there.
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buffer) = 0;
  // Makes a pending read end with an error; later reads fail too.
  virtual void cancel() = 0;
};

class EngineTorrent {
 public:
  virtual ~EngineTorrent() = default;
  virtual InfoHash info_hash() const = 0;
  // Absent while the engine has no metadata.
  virtual std::shared_ptr<const TorrentMetadata> metadata() const = 0;
  // May wait for the engine's own thread: call it on the blocking pool.
  virtual EngineStats stats() const = 0;
  // Resumes a torrent that has not been started.
  virtual Status start() = 0;
  // A stream over [first, end) of file `file`, keeping `window` bytes ahead of the read position.
  virtual Result<std::unique_ptr<FileStream>> open_stream(std::size_t file, std::uint64_t first, std::uint64_t end,
                                                          std::uint64_t window) = 0;
};

struct AddTorrent {
  InfoHash info_hash;
  std::optional<std::string> torrent_bytes;  // a complete metainfo document; absent: fetch metadata from peers
  std::vector<NetAddress> peers;
  std::vector<std::string> trackers;
};

// One preview entry's engine session.
class EngineSession {
 public:
  virtual ~EngineSession() = default;
  // Adds the torrent, not downloading anything, and waits until its metadata is known, at most until
  // `deadline` or until `stop` is requested (then nullopt). "torrent did not return a managed handle" when the
  // engine gives no handle. An add of a torrent the session still holds from an add whose caller stopped waiting
  // takes it over.
  virtual boost::asio::awaitable<std::optional<Result<std::shared_ptr<EngineTorrent>>>> add(
      AddTorrent request, std::chrono::steady_clock::time_point deadline, std::stop_token stop) = 0;
  // Pauses every torrent of the session, cancels its work and lets it wind down.
  virtual boost::asio::awaitable<void> stop() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // A new session whose work ends when `stop` is requested.
  virtual boost::asio::awaitable<Result<std::shared_ptr<EngineSession>>> create_session(std::stop_token stop) = 0;
  // Ends the engine for good; sessions stop working.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace qb::preview
