#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/assert.hpp"
#include "common/async/detail/waiter.hpp"

namespace qb::async {

enum class TrySend { sent, full, closed };

// A bounded multi-producer, multi-consumer queue for coroutines on any threads. Senders wait while it is full;
// after close() nothing more is accepted, and receivers take what is left before they see the end.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) { QB_ASSERT(capacity > 0); }
  ~Channel() { close(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // True once the value is queued or handed to a receiver; false when the channel is closed or `stop` is requested
  // first, and then the value is dropped.
  boost::asio::awaitable<bool> send(T value, std::stop_token stop = {}) {
    auto state = state_;
    std::shared_ptr<detail::Waiter<bool>> waiter;
    {
      std::lock_guard lock(state->mutex);
      if (auto status = state->offer(value); status != TrySend::full) co_return status == TrySend::sent;
      if (stop.stop_requested()) co_return false;
      waiter = std::make_shared<detail::Waiter<bool>>();
      state->senders.push_back({std::move(value), waiter});
    }
    auto abandon = [state, waiter] {
      std::lock_guard lock(state->mutex);
      auto it = std::find_if(state->senders.begin(), state->senders.end(),
                             [&](const Sender& s) { return s.waiter == waiter; });
      if (it == state->senders.end()) return;
      state->senders.erase(it);
      waiter->complete(false);
    };
    std::optional<std::stop_callback<decltype(abandon)>> on_stop;
    if (stop.stop_possible()) on_stop.emplace(stop, std::move(abandon));
    co_return co_await detail::Waiter<bool>::wait(waiter);
  }

  // Never waits; the value is dropped unless it was sent.
  TrySend try_send(T value) {
    std::lock_guard lock(state_->mutex);
    return state_->offer(value);
  }

  // The next value; nullopt once the channel is closed and drained, or when `stop` is requested first.
  boost::asio::awaitable<std::optional<T>> receive(std::stop_token stop = {}) {
    auto state = state_;
    std::shared_ptr<detail::Waiter<std::optional<T>>> waiter;
    {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty()) {
        std::optional<T> value(std::move(state->items.front()));
        state->items.pop_front();
        state->admit_sender();
        co_return value;
      }
      if (state->closed || stop.stop_requested()) co_return std::nullopt;
      waiter = std::make_shared<detail::Waiter<std::optional<T>>>();
      state->receivers.push_back(waiter);
    }
    auto abandon = [state, waiter] {
      std::lock_guard lock(state->mutex);
      auto it = std::find(state->receivers.begin(), state->receivers.end(), waiter);
      if (it == state->receivers.end()) return;
      state->receivers.erase(it);
      waiter->complete(std::nullopt);
    };
    std::optional<std::stop_callback<decltype(abandon)>> on_stop;
    if (stop.stop_possible()) on_stop.emplace(stop, std::move(abandon));
    co_return co_await detail::Waiter<std::optional<T>>::wait(waiter);
  }

  // Refuses further values and wakes every waiter: waiting senders fail, receivers end once the queue is drained.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& s : state_->senders) s.waiter->complete(false);
    state_->senders.clear();
    for (auto& r : state_->receivers) r->complete(std::nullopt);
    state_->receivers.clear();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Values queued, not counting senders still waiting for room.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  std::size_t capacity() const { return state_->capacity; }

 private:
  struct Sender {
    T value;
    std::shared_ptr<detail::Waiter<bool>> waiter;
  };

  // Waiting receivers imply an empty queue; waiting senders imply a full one.
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}

    TrySend offer(T& value) {
      if (closed) return TrySend::closed;
      if (!receivers.empty()) {
        auto receiver = std::move(receivers.front());
        receivers.pop_front();
        receiver->complete(std::optional<T>(std::move(value)));
        return TrySend::sent;
      }
      if (items.size() >= capacity) return TrySend::full;
      items.push_back(std::move(value));
      return TrySend::sent;
    }

    // A value left the queue: the longest-waiting sender takes its place.
    void admit_sender() {
      if (senders.empty()) return;
      items.push_back(std::move(senders.front().value));
      senders.front().waiter->complete(true);
      senders.pop_front();
    }

    mutable std::mutex mutex;
    const std::size_t capacity;
    bool closed = false;
    std::deque<T> items;
    std::deque<Sender> senders;
    std::deque<std::shared_ptr<detail::Waiter<std::optional<T>>>> receivers;
  };

  std::shared_ptr<State> state_;
};

}  // namespace qb::async
