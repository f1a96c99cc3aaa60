#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/channel.hpp"
#include "common/async/spawn.hpp"

namespace qb::async {

// now + duration, held at the clock's end instead of overflowing.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration duration);

// The outcome of a raced operation: its value (or true for void), or nullopt (false) when it was cut off.
template <class T>
using Timed = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

// Runs the cancel action at most once, and never after the racing coroutine has moved on.
template <class Cancel>
class TimeoutRace {
 public:
  explicit TimeoutRace(Cancel cancel) : cancel_(std::move(cancel)) {}

  void fire() {
    std::lock_guard lock(mutex_);
    if (finished_ || fired_) return;
    fired_ = true;
    cancel_();
  }

  // Whether the cancel action ran.
  bool finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    return fired_;
  }

 private:
  std::mutex mutex_;
  bool finished_ = false;
  bool fired_ = false;
  Cancel cancel_;
};

}  // namespace detail

// Races `operation` against `deadline` and `stop`. Asio 1.18 cannot cancel an operation by itself, so when the deadline
// passes or stop is requested first, `cancel` is called to make the operation end: close or cancel the socket or timer
// it waits on. The outcome is then a timeout (nullopt or false), whatever the operation returned or threw; otherwise
// its value, or its exception rethrown.
//
// `cancel` runs through the calling coroutine's executor. When that executor has several threads, run the coroutine
// on a strand and create its sockets and timers with that strand, so that `cancel` never runs beside the operation's
// own steps.
template <class T, class Cancel>
boost::asio::awaitable<Timed<T>> with_timeout(boost::asio::awaitable<T> operation,
                                              std::chrono::steady_clock::time_point deadline, Cancel cancel,
                                              std::stop_token stop = {}) {
  if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) co_return Timed<T>{};
  auto executor = co_await boost::asio::this_coro::executor;
  auto race = std::make_shared<detail::TimeoutRace<Cancel>>(std::move(cancel));
  boost::asio::steady_timer timer(executor, deadline);
  timer.async_wait([race](boost::system::error_code ec) {
    if (!ec) race->fire();
  });
  auto on_stop_fn = [race, executor] { boost::asio::post(executor, [race] { race->fire(); }); };
  std::optional<std::stop_callback<decltype(on_stop_fn)>> on_stop;
  if (stop.stop_possible()) on_stop.emplace(stop, on_stop_fn);

  std::exception_ptr error;
  Timed<T> value{};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      value = true;
    } else {
      value.emplace(co_await std::move(operation));
    }
  } catch (...) {
    error = std::current_exception();
  }
  on_stop.reset();
  bool fired = race->finish();
  timer.cancel();
  if (fired) co_return Timed<T>{};
  if (error) std::rethrow_exception(error);
  co_return value;
}

template <class T, class Cancel>
boost::asio::awaitable<Timed<T>> with_timeout(boost::asio::awaitable<T> operation,
                                              std::chrono::steady_clock::duration timeout, Cancel cancel,
                                              std::stop_token stop = {}) {
  co_return co_await with_timeout(std::move(operation), deadline_after(timeout), std::move(cancel), std::move(stop));
}

// The next value of `channel`; nullopt once it is closed and drained, `deadline` passes or `stop` is requested.
// Unlike with_timeout, which discards the loser of the race, a value that arrives as the deadline passes is still
// handed over: nothing sent is lost.
template <class T>
boost::asio::awaitable<std::optional<T>> receive_until(Channel<T>& channel,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::stop_token stop = {}) {
  std::stop_source expired;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  timer.async_wait([expired](boost::system::error_code ec) mutable {
    if (!ec) expired.request_stop();
  });
  auto forward = [expired]() mutable { expired.request_stop(); };
  std::optional<std::stop_callback<decltype(forward)>> on_stop;
  if (stop.stop_possible()) on_stop.emplace(stop, forward);
  auto value = co_await channel.receive(expired.get_token());
  timer.cancel();
  co_return value;
}

namespace detail {

template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> operation, std::shared_ptr<Channel<T>> out) {
  try {
    out->try_send(co_await std::move(operation));
  } catch (...) {
    out->close();
    throw;
  }
}

}  // namespace detail

// Waits at most `limit` (and until `stop`) for `operation`, which runs as a task of its own, for work that cannot be
// cancelled (a blocking job, a call into a library): when the wait ends first the operation goes on and its result
// is dropped. nullopt: the limit passed, stop was requested, or the operation threw (logged under `target` as
// `what`, as spawn_logged does).
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> operation,
                                                std::chrono::steady_clock::duration limit, std::string_view target,
                                                std::string what, std::stop_token stop = {}) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto out = std::make_shared<Channel<T>>(1);
  spawn_logged(executor, detail::deliver(std::move(operation), out), target, std::move(what));
  co_return co_await receive_until(*out, deadline_after(limit), std::move(stop));
}

}  // namespace qb::async
