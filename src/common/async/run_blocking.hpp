#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/detail/waiter.hpp"
#include "common/result.hpp"

namespace qb::async {

namespace detail {

template <class R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
};

}  // namespace detail

// Runs `fn` on `pool` (the executor of a thread pool kept for blocking work: SQLite, files) and resumes the calling
// coroutine on its own executor with fn's result, or rethrows fn's exception there. The pool's threads post to the
// caller's io_context: join the pool before that io_context is destroyed.
template <class Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const Executor& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "return a value, not a reference, from a blocking job");
  using Outcome = detail::BlockingOutcome<R>;
  // Named, not a temporary: g++ 12 destroys a capturing lambda temporary twice when its full-expression holds a
  // co_await. Callers passing a capturing job should name it first for the same reason.
  auto initiation = [pool](auto handler, F job) {
    boost::asio::post(pool,
                      [completion = detail::Completion<Outcome>(std::move(handler)), job = std::move(job)]() mutable {
                        Outcome o;
                        try {
                          if constexpr (std::is_void_v<R>) {
                            std::invoke(job);
                            o.value.emplace(true);
                          } else {
                            o.value.emplace(std::invoke(job));
                          }
                        } catch (...) {
                          o.error = std::current_exception();
                        }
                        completion.post(std::move(o));
                      });
  };
  auto outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
      std::move(initiation), boost::asio::use_awaitable, std::move(fn));
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// The same as a result: it fails only when the task itself failed (fn threw), with a text that says so; fn's own
// result is the value.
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
