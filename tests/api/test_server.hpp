/*
 * Gives tests a running server together with its database, its clock and its outcome. The
 * TestServer constructor opens a database in a temporary directory, starts run_server on a thread
 * and blocks until a port arrives through a promise, where 0 means that run_server returned
 * without serving. After that the thread is ended either by stop() or by the destructor, and
 * whichever comes first joins it. SharedServerSuite keeps one such server for all tests of a
 * suite.
 */
#pragma once

// A whole server on 127.0.0.1 with an ephemeral port, run in-process on its own thread and stopped with
// SIGTERM, the way an operator stops it.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/info_hash.hpp"
#include "common/log.hpp"
#include "db/ingest.hpp"
#include "db/temp_dir.hpp"
#include "main/serve.hpp"
#include "support/serve_child.hpp"

namespace qb::test {

// A clock the test moves by hand.
class ManualClock {
 public:
  // Locked because the server reads the time through `hooks.now` from its own thread while the
  // test advances it.
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

inline Config test_config(const std::filesystem::path& db_path) {
  Config config = loopback_config(db_path);
  config.server.requests_per_minute = 1000000;
  config.server.burst = 1000000;
  return config;
}

inline IngestRecord torrent_record(std::string hex, std::string name, std::vector<FileRecord> files,
                                   std::uint32_t seeders = 0) {
  IngestRecord record;
  // The hex must be a valid info hash, since the parse result is dereferenced without a check.
  record.info_hash = *parse_info_hash(hex);
  record.name = std::move(name);
  record.files = std::move(files);
  record.source = "dht";
  record.seeders = seeders;
  return record;
}

class TestServer {
 public:
  // Starts the server; `adjust` may change the configuration and hooks first.
  explicit TestServer(std::function<void(Config&, ServeHooks&)> adjust = {}) {
    config_ = test_config(dir_ / "quillbarrow.db");
    ServeHooks hooks;
    // Set before `adjust` runs, so a test can put its own clock in place.
    hooks.now = [this] { return clock.now(); };
    if (adjust) adjust(config_, hooks);
    auto db = open_database(config_.database.path, config_.database.cache_size_mib);
    if (!db) throw std::runtime_error(db.error().report());
    db_.emplace(*db);
    auto port_future = port_promise_.get_future();
    // Taken after `adjust`, so a hook the test installed is kept and runs before the constructor
    // is released.
    auto user_on_serving = hooks.on_serving;
    hooks.on_serving = [this, user_on_serving](std::uint16_t p) {
      if (user_on_serving) user_on_serving(p);
      // The flag lets one of the two publishers through: a second set_value on the same promise
      // would throw.
      if (!port_set_.exchange(true)) port_promise_.set_value(p);
    };
    thread_ = std::thread([this, hooks] {
      result_ = run_server(config_, *db_, hooks);
      // Reached when run_server has returned. If it never served, this 0 unblocks the constructor,
      // and `result_` is already written by then.
      if (!port_set_.exchange(true)) port_promise_.set_value(0);
    });
    port_ = port_future.get();
    if (port_ == 0) {
      // Joined before the throw, because destroying a joinable std::thread terminates the program.
      thread_.join();
      throw std::runtime_error("the server did not start: " + result_->error().report());
    }
  }

  ~TestServer() {
    if (thread_.joinable()) {
      ::kill(::getpid(), SIGTERM);
      thread_.join();
    }
  }

  // Sends SIGTERM and waits for run_server to return.
  Status stop() {
    ::kill(::getpid(), SIGTERM);
    thread_.join();
    // Moves the result out, so call stop() once; the destructor then finds the thread no longer
    // joinable.
    return std::move(*result_);
  }

  std::uint16_t port() const { return port_; }
  const Database& db() const { return *db_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  ManualClock clock;

 private:
  // Declared before `db_`, so the directory is removed after the database object is gone.
  testing::TempDir dir_;
  Config config_;
  std::optional<Database> db_;
  std::thread thread_;
  std::optional<Status> result_;
  std::uint16_t port_ = 0;
  std::promise<std::uint16_t> port_promise_;
  std::atomic<bool> port_set_ = false;
};

// A test suite whose tests share one server with the default configuration, logging off.
class SharedServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::init(log::Filter::parse("off").value(), false);
    server_ = new TestServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::uint16_t port() { return server_->port(); }

  inline static TestServer* server_ = nullptr;
};

}  // namespace qb::test
