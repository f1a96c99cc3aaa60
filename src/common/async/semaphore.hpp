#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

namespace qb::async {

namespace detail {
struct SemaphoreState;
}

// One permit of a Semaphore, given back when the permit is destroyed.
class Permit {
 public:
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

// A counting semaphore for coroutines on any threads. Waiters are served first come, first served: a free permit
// goes to the longest waiter, and try_acquire does not overtake anyone waiting.
class Semaphore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  std::optional<Permit> try_acquire();
  boost::asio::awaitable<Permit> acquire();
  // nullopt when `stop` is requested before a permit is free.
  boost::asio::awaitable<std::optional<Permit>> acquire(std::stop_token stop);
  // nullopt when `deadline` passes or `stop` is requested before a permit is free.
  boost::asio::awaitable<std::optional<Permit>> acquire_until(Clock::time_point deadline, std::stop_token stop = {});

  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace qb::async
