/*
 * Counts running tasks and wakes the coroutines waiting for the count to reach zero. Spawning
 * raises the count, and each task's completion handler lowers it. The state is shared with those
 * handlers and with waiting joins, so it outlives the set where needed.
 */
#include "common/async/join_set.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/detail/waiter.hpp"

namespace qb::async {

namespace detail {

struct JoinSetState {
  void abandon(const std::shared_ptr<Waiter<bool>>& waiter) {
    // Whoever removes the joiner under this lock completes it, so a timeout and the last task's
    // end cannot both answer. Completing under the lock cannot deadlock, because a waiter posts
    // its coroutine instead of resuming it inline.
    std::lock_guard lock(mutex);
    auto it = std::find(joiners.begin(), joiners.end(), waiter);
    if (it == joiners.end()) return;
    joiners.erase(it);
    waiter->complete(false);
  }

  std::stop_source stop;
  mutable std::mutex mutex;
  std::size_t running = 0;
  std::vector<std::shared_ptr<Waiter<bool>>> joiners;
};

void join_set_started(JoinSetState& state) {
  std::lock_guard lock(state.mutex);
  ++state.running;
}

void join_set_finished(JoinSetState& state) {
  std::lock_guard lock(state.mutex);
  if (--state.running > 0) return;
  for (auto& joiner : state.joiners) joiner->complete(true);
  state.joiners.clear();
}

}  // namespace detail

JoinSet::JoinSet() : state_(std::make_shared<detail::JoinSetState>()) {}

JoinSet::~JoinSet() { abort(); }

std::stop_token JoinSet::stop_token() const { return state_->stop.get_token(); }

void JoinSet::abort() { state_->stop.request_stop(); }

std::size_t JoinSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

boost::asio::awaitable<void> JoinSet::join() { co_await join_until(std::chrono::steady_clock::time_point::max()); }

boost::asio::awaitable<bool> JoinSet::join_until(std::chrono::steady_clock::time_point deadline) {
  auto state = state_;
  auto waiter = std::make_shared<detail::Waiter<bool>>();
  {
    std::lock_guard lock(state->mutex);
    // Checked before the deadline, so an idle set gives true even for a past deadline. Count and
    // registration share one lock; otherwise the last task could finish between them and the
    // joiner would never wake.
    if (state->running == 0) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    state->joiners.push_back(waiter);
  }
  std::optional<boost::asio::steady_timer> timer;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    timer.emplace(co_await boost::asio::this_coro::executor, deadline);
    timer->async_wait([state, waiter](boost::system::error_code ec) {
      // Returning destroys the timer, which cancels a pending wait with an error code, ignored
      // here.
      if (!ec) state->abandon(waiter);
    });
  }
  co_return co_await detail::Waiter<bool>::wait(waiter);
}

}  // namespace qb::async
