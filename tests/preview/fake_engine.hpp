#pragma once

// An engine in memory for the preview's tests: torrents come from a catalog, streams read from their
// content, and any step can be made to hang until the test ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/channel.hpp"
#include "common/async/sleep.hpp"
#include "preview/torrents/engine.hpp"
#include "preview/torrents/preview_torrents.hpp"

namespace qb::preview::test {

namespace asio = boost::asio;

struct FakeContent {
  std::shared_ptr<TorrentMetadata> metadata;
  std::vector<std::string> bytes;  // per file
};

// Blocks the coroutines that wait on it, and the threads that block on it, until released.
class Gate {
 public:
  asio::awaitable<void> wait(std::stop_token stop = {}) { co_await channel_->receive(std::move(stop)); }
  void block() {
    std::unique_lock lock(mutex_);
    opened_cv_.wait(lock, [this] { return opened_; });
  }
  void open() {
    channel_->close();
    std::lock_guard lock(mutex_);
    opened_ = true;
    opened_cv_.notify_all();
  }

 private:
  std::shared_ptr<async::Channel<int>> channel_ = std::make_shared<async::Channel<int>>(1);
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  bool opened_ = false;
};

struct FakeEngineState {
  std::mutex mutex;
  std::map<std::string, FakeContent> catalog;  // by hex info hash
  std::atomic<int> sessions_created{0};
  std::atomic<int> adds_begun{0};
  std::atomic<int> torrents_added{0};
  std::atomic<int> sessions_stopped{0};
  std::atomic<int> torrents_closed{0};
  std::atomic<int> streams_opened{0};
  std::atomic<int> starts{0};
  bool hang_create = false;
  bool hang_add = false;   // metadata never comes: the add waits until its deadline or its stop
  bool hang_stop = false;  // a stop closes its torrents, then hangs
  bool stall_reads = false;
  std::size_t read_size = 0;           // most bytes one read gives (a piece); 0: no bound
  std::size_t stall_after = SIZE_MAX;  // a stream's reads wait for the gate once it has given this many bytes
  std::atomic<bool> hang_open{false};  // opening a stream blocks its thread
  // Opening a stream fails with this (under `mutex`), as for a torrent that cannot store its data.
  std::optional<std::string> open_error;
  std::vector<AddTorrent> adds;
  Gate gate;
};

class FakeStream final : public FileStream {
 public:
  FakeStream(std::shared_ptr<FakeEngineState> state, std::string_view bytes, std::shared_ptr<std::atomic<bool>> closed)
      : state_(std::move(state)), bytes_(bytes), closed_(std::move(closed)) {}
  asio::awaitable<Result<std::size_t>> read(std::span<char> buffer) override {
    if (*closed_) co_return Error("torrent is closed");
    if (state_->stall_reads || given_ >= state_->stall_after) {
      co_await state_->gate.wait(cancel_.get_token());
      co_return Error("cancelled");
    }
    std::size_t n = std::min(buffer.size(), bytes_.size());
    if (state_->read_size > 0) n = std::min(n, state_->read_size);
    std::copy_n(bytes_.data(), n, buffer.data());
    bytes_.remove_prefix(n);
    given_ += n;
    co_return n;
  }
  void cancel() override { cancel_.request_stop(); }

 private:
  std::shared_ptr<FakeEngineState> state_;
  std::stop_source cancel_;
  std::string_view bytes_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::size_t given_ = 0;
};

class FakeTorrent final : public EngineTorrent {
 public:
  FakeTorrent(std::shared_ptr<FakeEngineState> state, const FakeContent& content)
      : state_(std::move(state)), content_(content) {}
  InfoHash info_hash() const override { return content_.metadata->info_hash; }
  std::shared_ptr<const TorrentMetadata> metadata() const override { return content_.metadata; }
  EngineStats stats() const override {
    EngineStats s;
    if (*closed_) {
      s.state = EngineState::error;
      s.error = "torrent is closed";
      return s;
    }
    s.state = started_ ? EngineState::live : EngineState::paused;
    for (auto& f : content_.metadata->files) s.file_progress.push_back(started_ ? f.size : 0);
    if (started_) s.live = LiveStats{};
    return s;
  }
  Status start() override {
    if (*closed_) return Error("torrent is closed");
    started_ = true;
    ++state_->starts;
    return {};
  }
  Result<std::unique_ptr<FileStream>> open_stream(std::size_t file, std::uint64_t first, std::uint64_t end,
                                                  std::uint64_t window) override {
    if (*closed_) return Error("torrent is closed");
    if (file >= content_.bytes.size() || first >= end || end > content_.bytes[file].size() || window == 0)
      return Error("invalid file range");
    {
      std::lock_guard lock(state_->mutex);
      if (state_->open_error) return Error(*state_->open_error);
    }
    if (state_->hang_open) state_->gate.block();
    ++state_->streams_opened;
    std::string_view bytes(content_.bytes[file]);
    return std::unique_ptr<FileStream>(
        std::make_unique<FakeStream>(state_, bytes.substr(first, static_cast<std::size_t>(end - first)), closed_));
  }
  // As the engine's stop does first: reads, opens and starts fail from now on.
  void close() {
    if (!closed_->exchange(true)) ++state_->torrents_closed;
  }

 private:
  std::shared_ptr<FakeEngineState> state_;
  FakeContent content_;
  std::atomic<bool> started_{false};
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

class FakeSession final : public EngineSession {
 public:
  explicit FakeSession(std::shared_ptr<FakeEngineState> state) : state_(std::move(state)) {}
  asio::awaitable<std::optional<Result<std::shared_ptr<EngineTorrent>>>> add(
      AddTorrent request, std::chrono::steady_clock::time_point deadline, std::stop_token stop) override {
    using Out = std::optional<Result<std::shared_ptr<EngineTorrent>>>;
    ++state_->adds_begun;
    if (state_->hang_add) {
      // Metadata never comes: the engine gives up at the deadline, or when its caller stops waiting.
      co_await async::sleep_until(deadline, stop);
      co_return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    state_->adds.push_back(request);
    auto it = state_->catalog.find(request.info_hash.to_hex());
    if (it == state_->catalog.end()) co_return Out(Error("no peers have this torrent"));
    ++state_->torrents_added;
    auto torrent = std::make_shared<FakeTorrent>(state_, it->second);
    torrents_.push_back(torrent);
    co_return Out(std::shared_ptr<EngineTorrent>(std::move(torrent)));
  }
  // As the engine's: the torrents are closed first, then the stop waits for the session to wind down (which
  // `hang_stop` makes it never do). A second stop finds nothing left to close.
  asio::awaitable<void> stop() override {
    std::vector<std::shared_ptr<FakeTorrent>> torrents;
    torrents.swap(torrents_);
    for (auto& t : torrents) t->close();
    if (state_->hang_stop) co_await state_->gate.wait();
    ++state_->sessions_stopped;
  }

 private:
  std::shared_ptr<FakeEngineState> state_;
  std::vector<std::shared_ptr<FakeTorrent>> torrents_;
};

class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(std::shared_ptr<FakeEngineState> state) : state_(std::move(state)) {}
  asio::awaitable<Result<std::shared_ptr<EngineSession>>> create_session(std::stop_token) override {
    if (state_->hang_create) {
      co_await state_->gate.wait();
      co_return Error("cancelled");
    }
    ++state_->sessions_created;
    co_return std::shared_ptr<EngineSession>(std::make_shared<FakeSession>(state_));
  }
  asio::awaitable<void> close() override { co_return; }

 private:
  std::shared_ptr<FakeEngineState> state_;
};

// A clock the test moves by hand.
class ManualClock {
 public:
  Clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(Clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point now_{std::chrono::hours(1000)};
};

// An io_context on the test's thread and a small blocking pool.
class Runtime {
 public:
  ~Runtime() { blocking_.join(); }

  // Runs `task` to its end; coroutines it left waiting stay suspended until drain().
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    run_void(store(std::move(task), out));
    return std::move(*out);
  }
  void run_void(asio::awaitable<void> task) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    io_.restart();
    while (!done) io_.run_one();
    if (error) std::rethrow_exception(error);
  }
  // Lets every remaining coroutine finish once the test opened its gates.
  void drain() {
    io_.restart();
    io_.run();
  }

  asio::io_context& io() { return io_; }
  asio::any_io_executor blocking() { return blocking_.get_executor(); }

 private:
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }

  asio::io_context io_;
  asio::thread_pool blocking_{2};
};

inline InfoHash hash_n(int n) {
  InfoHash h;
  h.bytes.fill(static_cast<std::uint8_t>(n));
  return h;
}

inline std::string magnet_of(const InfoHash& h) { return "magnet:?xt=urn:btih:" + h.to_hex(); }

// A catalog entry of one torrent with the given files, each filled with a repeating pattern.
inline FakeContent fake_content(const InfoHash& hash, std::optional<std::string> name,
                                std::vector<std::pair<std::string, std::size_t>> files) {
  FakeContent c;
  c.metadata = std::make_shared<TorrentMetadata>();
  c.metadata->info_hash = hash;
  c.metadata->name = std::move(name);
  std::size_t k = 0;
  for (auto& [path, size] : files) {
    c.metadata->files.push_back(FileRecord{path, size});
    std::string bytes(size, '\0');
    for (auto& ch : bytes) ch = static_cast<char>('a' + (k++ % 26));
    c.bytes.push_back(std::move(bytes));
  }
  return c;
}

}  // namespace qb::preview::test
