#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb::async::detail {

// A completion handler taking one R, its type erased. No work guard is needed: co_spawn keeps the coroutine's
// executor busy for the coroutine's whole life.
template <class R>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Never runs the handler inline: the caller may hold locks, and the coroutine resumes on its own executor.
  void post(R result) {
    auto impl = std::move(impl_);
    impl->post(std::move(result));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(R result) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post(R result) override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor,
                        [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    }
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

// One suspended coroutine, completed at most once from any thread; the first result wins.
template <class R>
class Waiter {
 public:
  bool complete(R result) {
    Completion<R> completion;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      if (!completion_) {
        result_.emplace(std::move(result));
        return true;
      }
      completion = std::move(completion_);
    }
    completion.post(std::move(result));
    return true;
  }

  // Suspends until complete() has run (or resumes at once when it already has).
  static boost::asio::awaitable<R> wait(std::shared_ptr<Waiter> self) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [self = std::move(self)](auto handler) {
          // Once posted, the coroutine may resume elsewhere and free the frame holding `self`: hold our own reference.
          auto waiter = self;
          waiter->attach(Completion<R>(std::move(handler)));
        },
        boost::asio::use_awaitable);
  }

 private:
  void attach(Completion<R> completion) {
    std::unique_lock lock(mutex_);
    if (!result_) {
      completion_ = std::move(completion);
      return;
    }
    R result = std::move(*result_);
    result_.reset();
    lock.unlock();
    completion.post(std::move(result));
  }

  std::mutex mutex_;
  bool done_ = false;
  std::optional<R> result_;
  Completion<R> completion_;
};

}  // namespace qb::async::detail
