#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/channel.hpp"
#include "common/async/spawn.hpp"
#include "common/log.hpp"

namespace qb::preview {

namespace detail {

template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> operation, std::shared_ptr<async::Channel<T>> out) {
  try {
    out->try_send(co_await std::move(operation));
  } catch (...) {
    out->close();
    throw;
  }
}

}  // namespace detail

// Waits at most `limit` (and until `stop`) for `operation`, which runs as a task of its own: when the wait
// ends first the operation goes on and its result is dropped. nullopt: the limit passed, stop was requested,
// or the operation threw (logged).
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> operation,
                                                std::chrono::steady_clock::duration limit, std::stop_token stop = {}) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto out = std::make_shared<async::Channel<T>>(1);
  async::spawn_logged(executor, detail::deliver(std::move(operation), out), log::preview, "preview step");
  auto expired = std::make_shared<std::stop_source>();
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, limit);
  timer->async_wait([expired](boost::system::error_code ec) {
    if (!ec) expired->request_stop();
  });
  auto forward = [expired] { expired->request_stop(); };
  std::optional<std::stop_callback<decltype(forward)>> on_stop;
  if (stop.stop_possible()) on_stop.emplace(stop, forward);
  auto value = co_await out->receive(expired->get_token());
  timer->cancel();
  co_return value;
}

}  // namespace qb::preview
