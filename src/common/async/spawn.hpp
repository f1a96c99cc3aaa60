#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace qb::async {

// Logs why a detached task ended with an exception: "task failed" with the task's name and the error.
void log_task_failure(std::string_view target, std::string_view what, std::exception_ptr error);

// Starts a detached coroutine on an executor or an io_context, whose exception is logged under `target` instead of
// escaping. `task` is an awaitable<void> or a callable returning one (use the callable when the coroutine captures
// state: co_spawn keeps the callable alive for the coroutine's lifetime). g++ 12 destroys a capturing lambda temporary
// twice when its statement also holds a co_await: take `co_await this_coro::executor` into a variable first.
template <class Executor, class Task>
void spawn_logged(Executor&& executor, Task&& task, std::string_view target, std::string what) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Task>(task),
                        [target = std::string(target), what = std::move(what)](std::exception_ptr error) {
                          if (error) log_task_failure(target, what, error);
                        });
}

}  // namespace qb::async
