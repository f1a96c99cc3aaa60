/*
 * Hands out a set number of permits to coroutines and queues those that find none free.
 * SemaphoreState, shared by the semaphore, its permits and pending waits, guards the count and the
 * queue with one mutex. A wait ends when a released permit reaches its waiter, or when the timer
 * or the stop callback takes the waiter out of the queue; whichever gets the mutex first decides.
 */
#include "common/async/semaphore.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/detail/waiter.hpp"

namespace qb::async {

namespace detail {

// Free permits imply nobody waits: a released permit goes straight to the first waiter.
struct SemaphoreState {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  void release() {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      ++available;
      return;
    }
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    waiter->complete(true);
  }

  void abandon(const std::shared_ptr<Waiter<bool>>& waiter) {
    std::lock_guard lock(mutex);
    auto it = std::find(waiters.begin(), waiters.end(), waiter);
    // No longer queued means a release or an earlier abandon already settled this waiter; a permit
    // just granted must stay granted.
    if (it == waiters.end()) return;
    waiters.erase(it);
    waiter->complete(false);
  }

  mutable std::mutex mutex;
  std::size_t available;
  std::deque<std::shared_ptr<Waiter<bool>>> waiters;
};

}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Gives back the permit held so far; without the self check, a self-move would release a
    // permit that is still held.
    if (state_) state_->release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Permit::~Permit() {
  if (state_) state_->release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

boost::asio::awaitable<Permit> Semaphore::acquire() {
  auto permit = co_await acquire_until(Clock::time_point::max());
  // Without a deadline or stop token nothing calls abandon, so the optional holds a permit.
  co_return std::move(*permit);
}

boost::asio::awaitable<std::optional<Permit>> Semaphore::acquire(std::stop_token stop) {
  return acquire_until(Clock::time_point::max(), std::move(stop));
}

boost::asio::awaitable<std::optional<Permit>> Semaphore::acquire_until(Clock::time_point deadline,
                                                                       std::stop_token stop) {
  auto state = state_;
  auto waiter = std::make_shared<detail::Waiter<bool>>();
  {
    std::lock_guard lock(state->mutex);
    if (state->available > 0) {
      --state->available;
      co_return Permit(state);
    }
    // Tested after the count, so a free permit is granted even when the deadline has passed or
    // stop was requested.
    if (stop.stop_requested() || Clock::now() >= deadline) co_return std::nullopt;
    state->waiters.push_back(waiter);
  }
  std::optional<boost::asio::steady_timer> timer;
  if (deadline != Clock::time_point::max()) {
    timer.emplace(co_await boost::asio::this_coro::executor, deadline);
    timer->async_wait([state, waiter](boost::system::error_code ec) {
      if (!ec) state->abandon(waiter);
    });
  }
  auto abandon = [state, waiter] { state->abandon(waiter); };
  std::optional<std::stop_callback<decltype(abandon)>> on_stop;
  // Registered with the waiter queued and the mutex released: if stop was already requested, the
  // callback runs right here and locks the mutex itself.
  if (stop.stop_possible()) on_stop.emplace(stop, abandon);
  bool granted = co_await detail::Waiter<bool>::wait(waiter);
  if (!granted) co_return std::nullopt;
  co_return Permit(state);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace qb::async
