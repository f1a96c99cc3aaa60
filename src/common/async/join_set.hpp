#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "common/async/spawn.hpp"

namespace qb::async {

namespace detail {
struct JoinSetState;
void join_set_started(JoinSetState& state);
void join_set_finished(JoinSetState& state);
}  // namespace detail

// Tasks that can be stopped and awaited together. A task ends early only where it waits with stop_token(): abort()
// requests the stop, and every wait of this toolkit given that token gives up at once. Exceptions are logged as
// spawn_logged does. Destroying the set aborts its tasks without waiting for them.
class JoinSet {
 public:
  JoinSet();
  ~JoinSet();
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  // `executor` is an executor or an io_context; `task` as for spawn_logged.
  template <class Executor, class Task>
  void spawn(Executor&& executor, Task&& task, std::string_view target, std::string what) {
    detail::join_set_started(*state_);
    boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Task>(task),
                          [state = state_, target = std::string(target), what = std::move(what)](std::exception_ptr e) {
                            if (e) log_task_failure(target, what, e);
                            detail::join_set_finished(*state);
                          });
  }

  // The token every task of the set should wait with.
  std::stop_token stop_token() const;

  // Requests every task to stop; final: tasks spawned later see the stop at once.
  void abort();

  // Tasks started and not yet ended.
  std::size_t size() const;

  // Waits until no task runs.
  boost::asio::awaitable<void> join();
  // Waits until no task runs (true) or until `deadline` (false).
  boost::asio::awaitable<bool> join_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<detail::JoinSetState> state_;
};

}  // namespace qb::async
