#include "common/async/sleep.hpp"

#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/detail/waiter.hpp"
#include "common/async/timeout.hpp"

namespace qb::async {

using Clock = std::chrono::steady_clock;

boost::asio::awaitable<bool> sleep_until(Clock::time_point deadline, std::stop_token stop) {
  if (stop.stop_requested()) co_return false;
  // The timer and the stop request race to complete one waiter; the timer itself is only touched by this coroutine.
  auto waiter = std::make_shared<detail::Waiter<bool>>();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  timer.async_wait([waiter](boost::system::error_code ec) {
    if (!ec) waiter->complete(true);
  });
  auto on_stop_fn = [waiter] { waiter->complete(false); };
  std::optional<std::stop_callback<decltype(on_stop_fn)>> on_stop;
  if (stop.stop_possible()) on_stop.emplace(stop, on_stop_fn);
  co_return co_await detail::Waiter<bool>::wait(waiter);
}

boost::asio::awaitable<bool> sleep_for(Clock::duration duration, std::stop_token stop) {
  return sleep_until(deadline_after(duration), std::move(stop));
}

}  // namespace qb::async
