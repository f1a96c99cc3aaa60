#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/run_blocking.hpp"
#include "common/result.hpp"

namespace qb::async {

// Runs `fn` on the blocking pool. The outer result fails only when the task itself failed (it threw), with
// a text that says so; fn's own result is the value.
template <class Executor, class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>>> blocking_task(const Executor& pool, F fn) {
  std::string failure;
  try {
    co_return co_await run_blocking(pool, std::move(fn));
  } catch (const std::exception& e) {
    failure = std::string("blocking task panicked: ") + e.what();
  } catch (...) {
    failure = "blocking task panicked";
  }
  co_return Error(std::move(failure));
}

}  // namespace qb::async
