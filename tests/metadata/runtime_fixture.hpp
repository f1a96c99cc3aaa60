#pragma once

// An asynchronous runtime for tests: workers on an io_context and a separate pool for blocking work.

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace qb::testing {

class Runtime {
 public:
  explicit Runtime(int workers = 2) : work_(io_.get_executor()), blocking_(2) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }

  // Runs the coroutine on the workers and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
    boost::asio::co_spawn(io_, body, boost::asio::use_future).get();
    return std::move(*out);
  }
  void run(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace qb::testing
