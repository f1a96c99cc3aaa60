/*
 * Drives the coroutine helpers (channel, semaphore, timeouts, sleep, task set, logged spawn and
 * blocking jobs) on real io_contexts. Most tests hand a coroutine to run_task, which runs it to
 * its end on one or more threads and passes on its value or exception. On a single thread, yield()
 * lets spawned tasks reach their first wait, which makes the order of events predictable; tests
 * with several threads check totals and limits instead. Tasks refer to locals of the test by
 * reference, so tests join them or wait for their last effect before those locals go away.
 */
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async/channel.hpp"
#include "common/async/join_set.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/sleep.hpp"
#include "common/async/spawn.hpp"
#include "common/async/timeout.hpp"
#include "common/log.hpp"

namespace qb::async {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

// Far beyond any test's needs: a wait this long only ends by being cut off.
constexpr auto forever = std::chrono::hours(1);
// Bound on a whole test task; reaching it means something hangs.
constexpr auto hang_bound = std::chrono::seconds(60);

// Runs the coroutine make() returns on `io` with `threads` threads and hands back its value or exception.
template <class Make>
auto run_task(asio::io_context& io, Make make, int threads = 1) {
  using T = typename std::invoke_result_t<Make&>::value_type;
  // There is no optional of void, so a void task stores a bool instead. In both cases an engaged
  // optional means that the coroutine reached its end, which tells a finished task from one cut
  // off by hang_bound.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await make();
          result.emplace(true);
        } else {
          result.emplace(co_await make());
        }
      },
      [&](std::exception_ptr e) {
        error = e;
        // Without this, a leftover timer set to an hour would keep run_for busy until hang_bound.
        // It also means that tasks still pending are left where they are, so make() has to join
        // whatever must finish.
        io.stop();
      });
  std::vector<std::thread> others;
  // Counts from 1 because the calling thread runs the context as well: threads = 4 starts three
  // more.
  for (int i = 1; i < threads; ++i) others.emplace_back([&] { io.run_for(hang_bound); });
  io.run_for(hang_bound);
  // After the joins no handler is running any more, so error and result can be read without a
  // lock.
  for (auto& t : others) t.join();
  // Comes before the check of result, because a task that threw leaves result empty too and would
  // be misreported as unfinished.
  if (error) std::rethrow_exception(error);
  if (!result) throw std::runtime_error("task did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class Make>
auto run_task(Make make, int threads = 1) {
  // The context lives only for this call, so handlers still queued are destroyed on return. Tests
  // that need the context themselves, for instance to outlive a thread pool, use the overload
  // above.
  asio::io_context io(threads);
  return run_task(io, std::move(make), threads);
}

// Lets every other ready handler of the executor run once.
awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, use_awaitable); }

TEST(Channel, TrySendFillsThenReceiversDrainAfterClose) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), TrySend::sent);
  EXPECT_EQ(ch.try_send(2), TrySend::sent);
  EXPECT_EQ(ch.try_send(3), TrySend::full);
  EXPECT_EQ(ch.size(), 2u);
  ch.close();
  // The channel is both full and closed at this point, and closed must win: a sender told "full"
  // might keep trying for ever.
  EXPECT_EQ(ch.try_send(4), TrySend::closed);
  auto got = run_task([&]() -> awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    // Closing does not discard what is queued. The first two receives return 1 and 2, and the
    // third finds the channel closed and empty.
    for (int i = 0; i < 3; ++i) out.push_back(co_await ch.receive());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Channel, SenderWaitsForRoomAndOrderHolds) {
  // With room for one value, a producer that runs ahead of the receiver has to wait inside send.
  Channel<int> ch(1);
  std::size_t most_queued = 0;
  auto got = run_task([&]() -> awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    spawn_logged(
        ex,
        [&]() -> awaitable<void> {
          for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(co_await ch.send(i));
            most_queued = std::max(most_queued, ch.size());
          }
          // Ends the receive loop below, which runs until receive() returns nothing.
          ch.close();
        },
        log::main_target, "producer");
    std::vector<int> out;
    while (auto v = co_await ch.receive()) {
      out.push_back(*v);
      // Gives the producer a turn between receives, so that it refills the slot and has to wait
      // again.
      co_await yield();
    }
    co_return out;
  });
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
  // Exactly 1 says two things: values did pass through the queue, and the capacity was not
  // exceeded.
  EXPECT_EQ(most_queued, 1u);
}

TEST(Channel, CloseWakesWaitingSendersAndReceivers) {
  Channel<std::string> full(1);
  Channel<std::string> empty(1);
  ASSERT_EQ(full.try_send("first"), TrySend::sent);
  std::optional<bool> sent;
  // The outer optional says whether the wait has ended, the inner one what receive() returned. The
  // same nesting recurs in the tests below.
  std::optional<std::optional<std::string>> received;
  run_task([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    JoinSet set;
    set.spawn(
        ex, [&]() -> awaitable<void> { sent = co_await full.send("second"); }, log::main_target, "sender");
    set.spawn(
        ex, [&]() -> awaitable<void> { received = co_await empty.receive(); }, log::main_target, "receiver");
    // Both tasks run up to their wait during this turn. Closing earlier would test calls on a
    // closed channel instead of the waking of waiters.
    co_await yield();
    EXPECT_FALSE(sent.has_value());
    EXPECT_FALSE(received.has_value());
    full.close();
    empty.close();
    co_await set.join();
  });
  // An empty optional does not equal false, so this also proves that the send came back.
  EXPECT_EQ(sent, false);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, std::nullopt);
  EXPECT_EQ(full.size(), 1u);  // the waiting sender's value was not queued
}

TEST(Channel, StopAbandonsOneWaitAndOthersStillGetValues) {
  Channel<int> ch(1);
  std::stop_source stop_receiver;
  std::stop_source stop_sender;
  std::optional<std::optional<int>> stopped;
  std::optional<std::optional<int>> other;
  std::optional<bool> stopped_send;
  run_task([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    JoinSet set;
    set.spawn(
        ex, [&]() -> awaitable<void> { stopped = co_await ch.receive(stop_receiver.get_token()); }, log::main_target,
        "stopped receiver");
    set.spawn(
        ex, [&]() -> awaitable<void> { other = co_await ch.receive(); }, log::main_target, "receiver");
    co_await yield();
    // The stopped receiver was first in line, so the next value would have been its own. The 7 has
    // to pass it by and reach the second receiver.
    stop_receiver.request_stop();
    EXPECT_TRUE(co_await ch.send(7));  // goes to the receiver still waiting
    EXPECT_TRUE(co_await ch.send(8));  // queued
    set.spawn(
        ex, [&]() -> awaitable<void> { stopped_send = co_await ch.send(9, stop_sender.get_token()); }, log::main_target,
        "stopped sender");
    // Lets the third sender get as far as waiting: 8 occupies the only slot, so 9 has no room.
    co_await yield();
    stop_sender.request_stop();
    co_await set.join();
  });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, std::nullopt);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, 7);
  EXPECT_EQ(stopped_send, false);
  // Only 8 is left. Had the abandoned 9 stayed behind as a waiter or in the queue, a later receive
  // would deliver a value whose sender was told it had not been sent.
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.try_send(10), TrySend::full);
}

TEST(Channel, ManyProducersAndConsumersOnSeveralThreads) {
  constexpr int producers = 8, consumers = 6, per_producer = 2000;
  Channel<int> ch(16);
  // One counter for each of the 16000 values, all starting at zero. A lost value would leave 0 and
  // a duplicate would give 2.
  std::vector<std::atomic<int>> seen(producers * per_producer);
  std::atomic<int> producers_left{producers};
  run_task(
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        JoinSet set;
        for (int p = 0; p < producers; ++p) {
          set.spawn(
              ex,
              [&, p]() -> awaitable<void> {
                for (int i = 0; i < per_producer; ++i) {
                  // Gives every producer a range of its own: producer 3 at step 5 sends 3 * 2000 +
                  // 5 = 6005.
                  int v = p * per_producer + i;
                  // Mix both ways of sending; try_send only where it cannot lose a value.
                  if (i % 3 != 0 || ch.try_send(v) != TrySend::sent) {
                    // Reached directly for two steps out of three, and otherwise when try_send did
                    // not take the value. Either way each value is sent once.
                    EXPECT_TRUE(co_await ch.send(v));
                  }
                }
                // Only the last producer to finish may close; an earlier close would make the
                // sends of the others return false.
                if (--producers_left == 0) ch.close();
              },
              log::main_target, "producer");
        }
        for (int c = 0; c < consumers; ++c) {
          set.spawn(
              ex,
              [&]() -> awaitable<void> {
                while (auto v = co_await ch.receive()) seen[*v]++;
              },
              log::main_target, "consumer");
        }
        co_await set.join();
      },
      4);
  // ASSERT stops at the first wrong value instead of printing up to 16000 failures.
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

TEST(Semaphore, TryAcquireAndPermitsComeBackOnDestruction) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);
  // Destroying the permit gives it back; there is no separate release call.
  a.reset();
  EXPECT_EQ(sem.available(), 1u);
  Permit moved = std::move(*b);
  b.reset();  // a moved-from permit gives nothing back
  EXPECT_EQ(sem.available(), 1u);
  { Permit gone = std::move(moved); }
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrderAndNotOvertaken) {
  Semaphore sem(1);
  std::vector<int> order;
  run_task([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Takes the only permit first, so all five tasks have to queue, in the order in which they
    // were spawned.
    auto held = sem.try_acquire();
    JoinSet set;
    for (int i = 0; i < 5; ++i) {
      set.spawn(
          ex,
          [&, i]() -> awaitable<void> {
            auto permit = co_await sem.acquire();
            order.push_back(i);
            // Keeps the permit across a turn of the executor, so a waiter that could overtake
            // would have its chance to do so.
            co_await yield();
          },
          log::main_target, "waiter");
    }
    co_await yield();
    // No waiter has run yet when the next line looks, so a permit that went back to the pool first
    // would be visible there.
    held.reset();
    // The freed permit went straight to the first waiter.
    EXPECT_FALSE(sem.try_acquire());
    co_await set.join();
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, DeadlineAndStopGiveUpWithoutTakingPermits) {
  Semaphore sem(1);
  run_task([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A free permit is taken even when the deadline has passed.
    auto first = co_await sem.acquire_until(std::chrono::steady_clock::now() - 1s);
    EXPECT_TRUE(first.has_value());

    // The permit in first is still held, so this wait can only end by its deadline.
    EXPECT_FALSE(co_await sem.acquire_until(deadline_after(20ms)));

    std::stop_source stop;
    std::optional<std::optional<Permit>> stopped;
    JoinSet set;
    set.spawn(
        ex, [&]() -> awaitable<void> { stopped = co_await sem.acquire(stop.get_token()); }, log::main_target,
        "stopped waiter");
    co_await yield();
    EXPECT_FALSE(stopped.has_value());
    // Makes the request on another thread, since stop callbacks run on the thread that requests
    // the stop. The join guarantees that the request is complete before the coroutine goes on.
    std::thread([&] { stop.request_stop(); }).join();
    co_await set.join();
    EXPECT_TRUE(stopped.has_value() && !stopped->has_value());

    first.reset();
    // If one of the two abandoned waits were still in line, the returned permit would go to it and
    // this would read 0.
    EXPECT_EQ(sem.available(), 1u);
  });
}

TEST(Semaphore, BoundsConcurrencyAcrossThreads) {
  constexpr int limit = 3, tasks = 300;
  Semaphore sem(limit);
  std::atomic<int> active{0}, most{0}, finished{0};
  run_task(
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        JoinSet set;
        for (int i = 0; i < tasks; ++i) {
          set.spawn(
              ex,
              [&, i]() -> awaitable<void> {
                std::optional<Permit> permit;
                // Odd tasks wait without a deadline and even ones with a deadline an hour away, so
                // both kinds of waiter compete for the same permits.
                if (i % 2) {
                  permit.emplace(co_await sem.acquire());
                } else {
                  permit = co_await sem.acquire_until(deadline_after(forever));
                }
                EXPECT_TRUE(permit.has_value());
                int now = ++active;
                // Raises most to now unless it is already as high. A failed exchange reloads seen,
                // so the loop ends as soon as another thread has recorded a value at least as
                // large.
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                co_await yield();
                // Must come before the permit is released at the end of the coroutine. Otherwise
                // the next holder could be counted while this one still is, and most could exceed
                // the limit without any fault in the semaphore.
                --active;
                ++finished;
              },
              log::main_target, "worker");
        }
        co_await set.join();
      },
      4);
  EXPECT_EQ(finished.load(), tasks);
  // An upper bound only, because the scheduler may never have three workers active together.
  EXPECT_LE(most.load(), limit);
  EXPECT_EQ(sem.available(), static_cast<std::size_t>(limit));
}

TEST(WithTimeout, OutcomeTable) {
  run_task([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;

    // The operation wins: its value, and the cancel action never runs.
    bool cancelled = false;
    auto quick = []() -> awaitable<int> { co_return 42; };
    EXPECT_EQ(co_await with_timeout(quick(), forever, [&] { cancelled = true; }), std::optional<int>(42));
    EXPECT_FALSE(cancelled);

    // The deadline wins: the cancel action ends the wait, the outcome is a timeout.
    asio::steady_timer slow(ex, forever);
    // Cancelling makes the timer's wait end with an error, and with_timeout must turn that into a
    // timeout instead of throwing it.
    EXPECT_FALSE(co_await with_timeout(slow.async_wait(use_awaitable), 20ms, [&] { slow.cancel(); }));

    // An error before the deadline is the caller's to see.
    auto failing = []() -> awaitable<int> {
      // The co_return after the throw is never reached, but it makes the lambda a coroutine.
      // Without it the exception would leave the call itself, before with_timeout was even
      // entered.
      throw std::runtime_error("refused");
      co_return 0;
    };
    try {
      co_await with_timeout(failing(), forever, [] {});
      ADD_FAILURE() << "expected the operation's exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "refused");
    }

    // A stop request cuts the operation off like a deadline.
    std::stop_source stop;
    asio::steady_timer stopper(ex, 10ms);
    stopper.async_wait([&](boost::system::error_code) { stop.request_stop(); });
    // Arms the timer again, since the deadline case above cancelled its wait.
    slow.expires_after(forever);
    EXPECT_FALSE(co_await with_timeout(
        slow.async_wait(use_awaitable), forever, [&] { slow.cancel(); }, stop.get_token()));

    // Already stopped: the operation is not even started.
    bool started = false;
    auto marks = [&]() -> awaitable<void> {
      started = true;
      co_return;
    };
    // The token comes from the previous case and is already stopped. Calling marks() only creates
    // the coroutine; its body would first run when awaited, so started can stay false.
    EXPECT_FALSE(co_await with_timeout(
        marks(), forever, [] {}, stop.get_token()));
    EXPECT_FALSE(started);
  });
}

TEST(WithTimeout, SocketReadOnStrandIsCutOffByClosing) {
  // Two threads run this context, so the coroutine sits on a strand. Its sockets use the strand's
  // executor, which keeps the read and the close from touching a socket at the same time.
  asio::io_context io(2);
  // Port 0 lets the system choose a free port, which local_endpoint() then reports to the clients.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto endpoint = acceptor.local_endpoint();
  std::optional<std::optional<std::size_t>> silent_read, talking_read;
  bool closed_after_timeout = false;
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::socket client(ex);
        co_await client.async_connect(endpoint, use_awaitable);
        // Held until the coroutine ends. If the peer were closed, the read would finish with an
        // end-of-file error instead of staying silent until the timeout.
        auto server = co_await acceptor.async_accept(use_awaitable);
        char buf[16];
        silent_read = co_await with_timeout(client.async_read_some(asio::buffer(buf), use_awaitable), 30ms,
                                            [&] { client.close(); });
        closed_after_timeout = !client.is_open();

        asio::ip::tcp::socket client2(ex);
        co_await client2.async_connect(endpoint, use_awaitable);
        auto server2 = co_await acceptor.async_accept(use_awaitable);
        co_await asio::async_write(server2, asio::buffer("hi", 2), use_awaitable);
        talking_read = co_await with_timeout(client2.async_read_some(asio::buffer(buf), use_awaitable), forever,
                                             [&] { client2.close(); });
        // Ends both run_for calls, which might otherwise wait for pending work until hang_bound.
        io.stop();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  std::thread other([&] { io.run_for(hang_bound); });
  io.run_for(hang_bound);
  other.join();
  ASSERT_TRUE(silent_read.has_value());
  EXPECT_EQ(*silent_read, std::nullopt);
  EXPECT_TRUE(closed_after_timeout);
  ASSERT_TRUE(talking_read.has_value());
  EXPECT_EQ(*talking_read, std::optional<std::size_t>(2));
}

TEST(ReceiveUntil, ValueEndDeadlineOrStop) {
  run_task([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> ch(4);

    // A value already queued is handed over, even when the deadline has passed: nothing sent is lost.
    ch.try_send(1);
    EXPECT_EQ(co_await receive_until(ch, std::chrono::steady_clock::now() - 1s), std::optional<int>(1));

    // A value sent while waiting.
    asio::steady_timer sender(ex, 5ms);
    // Fires after receive_until has begun to wait, so the value goes to a waiting receiver and not
    // through the queue as in the case before.
    sender.async_wait([&](boost::system::error_code) { ch.try_send(2); });
    EXPECT_EQ(co_await receive_until(ch, deadline_after(forever)), std::optional<int>(2));

    // Nothing before the deadline.
    EXPECT_EQ(co_await receive_until(ch, deadline_after(10ms)), std::nullopt);

    // A stop request ends the wait like a deadline.
    std::stop_source stop;
    asio::steady_timer stopper(ex, 5ms);
    stopper.async_wait([&](boost::system::error_code) { stop.request_stop(); });
    EXPECT_EQ(co_await receive_until(ch, deadline_after(forever), stop.get_token()), std::nullopt);

    // Closed: what is left, then the end.
    ch.try_send(3);
    ch.close();
    EXPECT_EQ(co_await receive_until(ch, deadline_after(forever)), std::optional<int>(3));
    // Comes back at once although the deadline is an hour away. No value can mean deadline, stop
    // or closed, and the result alone does not say which.
    EXPECT_EQ(co_await receive_until(ch, deadline_after(forever)), std::nullopt);
  });
}

TEST(Within, ValueOrNothingWhileTheOperationGoesOn) {
  log::init(log::Filter::default_filter(), false);
  testing::internal::CaptureStdout();
  run_task([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto quick = []() -> awaitable<int> { co_return 42; };
    EXPECT_EQ(co_await within(quick(), forever, log::preview, "quick"), std::optional<int>(42));

    // The limit passes first: nothing, and the operation is not cut off but goes on until it ends by itself.
    auto release = std::make_shared<asio::steady_timer>(ex, forever);
    // Shared, because the operation goes on after within() has given up and may still need the
    // timer and the channel.
    auto finished = std::make_shared<Channel<int>>(1);
    // The pointers are parameters and not captures: parameters are copied into the coroutine's
    // frame, while captures live in the lambda object and would be gone if that went first.
    auto slow = [](std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<Channel<int>> done) -> awaitable<int> {
      boost::system::error_code ec;
      // Turns the cancellation into an error code, so the operation continues to try_send instead
      // of ending with an exception.
      co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
      done->try_send(7);
      co_return 7;
    };
    EXPECT_EQ(co_await within(slow(release, finished), 5ms, log::preview, "slow"), std::nullopt);
    // Still empty, so within() returned because of its limit and not because the operation had
    // finished.
    EXPECT_EQ(finished->size(), 0u);
    release->cancel();
    // Receiving the 7 proves that the operation survived the timeout and ran to its own end.
    EXPECT_EQ(co_await finished->receive(), std::optional<int>(7));

    // A stop request ends the wait at once.
    std::stop_source stop;
    stop.request_stop();
    auto never = std::make_shared<asio::steady_timer>(ex, forever);
    auto ignored = std::make_shared<Channel<int>>(1);
    EXPECT_EQ(co_await within(slow(never, ignored), forever, log::preview, "deaf", stop.get_token()), std::nullopt);
    // Lets the operation left behind finish instead of holding on to a timer set to an hour.
    never->cancel();

    // An exception is logged under the caller's target and name, and the wait ends with nothing.
    auto failing = []() -> awaitable<int> {
      throw std::runtime_error("engine gone");
      co_return 0;
    };
    EXPECT_EQ(co_await within(failing(), forever, log::preview, "preview step"), std::nullopt);
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR quillbarrow::preview: task failed task=preview step error=engine gone"), std::string::npos)
      << out;
}

TEST(Sleep, EndsAtDeadlineOrAtOnceOnStop) {
  run_task(
      [&]() -> awaitable<void> {
        std::stop_source stop;
        // True means that the full time passed; false, in the calls below, that a stop request cut
        // the sleep short.
        EXPECT_TRUE(co_await sleep_for(1ms, stop.get_token()));
        // The request may arrive before or during the sleep that follows, and both must give
        // false.
        std::thread requester([&] { stop.request_stop(); });
        bool slept = co_await sleep_for(forever, stop.get_token());
        requester.join();
        EXPECT_FALSE(slept);
        EXPECT_FALSE(co_await sleep_for(1ms, stop.get_token()));
      },
      2);
}

TEST(JoinSet, AbortStopsCooperatingTasksAndJoinReturns) {
  // -1 marks a task that has not ended, and false from sleep_for is stored as 0. Each task writes
  // only its own element, so no lock is needed across the threads.
  std::vector<int> outcomes(5, -1);
  JoinSet set;
  run_task(
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 5; ++i) {
          set.spawn(
              ex,
              [&, i, token = set.stop_token()]() -> awaitable<void> {
                outcomes[i] = co_await sleep_for(forever, token);
              },
              log::main_target, "sleeper");
        }
        EXPECT_EQ(set.size(), 5u);
        // Giving up on the wait leaves the tasks running and in the set, so they can still be
        // aborted and joined afterwards.
        EXPECT_FALSE(co_await set.join_until(deadline_after(10ms)));
        // Only requests a stop through the token each task received when it was spawned. The join
        // after it waits until they have really ended.
        set.abort();
        co_await set.join();
        EXPECT_EQ(set.size(), 0u);
      },
      3);
  EXPECT_EQ(outcomes, std::vector<int>(5, 0));
}

TEST(JoinSet, JoinUntilGivesUpOnTaskThatIgnoresStop) {
  run_task([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deaf(ex, forever);
    JoinSet set;
    boost::system::error_code ec;
    set.spawn(
        ex, [&]() -> awaitable<void> { co_await deaf.async_wait(asio::redirect_error(use_awaitable, ec)); },
        log::main_target, "deaf");
    // This task takes no token, so the request cannot reach it and the bounded join has to give
    // up.
    set.abort();
    EXPECT_FALSE(co_await set.join_until(deadline_after(20ms)));
    // The task refers to ec and the timer in this coroutine, so it has to be ended and joined
    // before they go out of scope.
    deaf.cancel();
    EXPECT_TRUE(co_await set.join_until(deadline_after(forever)));
  });
}

TEST(Spawn, ExceptionsOfDetachedTasksAreLoggedNotThrown) {
  log::init(log::Filter::default_filter(), false);
  testing::internal::CaptureStdout();
  // Run directly instead of through run_task: io.run() returns once both tasks are done, and an
  // exception that escaped a task would come out of it.
  asio::io_context io;
  JoinSet set;
  spawn_logged(
      io,
      []() -> awaitable<void> {
        throw std::runtime_error("lost the tracker");
        co_return;
      },
      log::dht, "announce");
  set.spawn(
      io,
      []() -> awaitable<void> {
        // Fails after a suspension, whereas the other task fails on its first step; both have to
        // be caught and logged.
        co_await yield();
        throw std::logic_error("bad piece");
      },
      log::metadata, "resolver 1");
  EXPECT_NO_THROW(io.run());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR quillbarrow::dht: task failed task=announce error=lost the tracker"), std::string::npos)
      << out;
  EXPECT_NE(out.find("ERROR quillbarrow::metadata: task failed task=resolver 1 error=bad piece"), std::string::npos)
      << out;
  // A task that throws must leave the set as well, or a later join would wait for it for ever.
  EXPECT_EQ(set.size(), 0u);
}

TEST(RunBlocking, ResultsAndExceptionsComeBackOnTheCallersExecutor) {
  asio::io_context io;  // outlives the pool, whose threads post to it
  asio::thread_pool pool(2);
  // run_task uses only the calling thread by default, so the coroutine must be found on this
  // thread before and after each job.
  auto io_thread = std::this_thread::get_id();
  run_task(io, [&]() -> awaitable<void> {
    auto caller = std::this_thread::get_id();
    std::thread::id job_thread;
    int v = co_await run_blocking(pool.get_executor(), [&] {
      job_thread = std::this_thread::get_id();
      return 6 * 7;
    });
    EXPECT_EQ(v, 42);
    EXPECT_NE(job_thread, caller);
    EXPECT_EQ(std::this_thread::get_id(), io_thread);

    // The unique_ptr makes the closure move-only, so this compiles only as long as run_blocking
    // does not copy the job.
    auto move_only = [s = std::make_unique<std::string>("moved")] { return *s; };
    auto text = co_await run_blocking(pool.get_executor(), std::move(move_only));
    EXPECT_EQ(text, "moved");

    bool ran = false;
    co_await run_blocking(pool.get_executor(), [&] { ran = true; });
    EXPECT_TRUE(ran);

    try {
      co_await run_blocking(pool.get_executor(), []() -> int { throw std::runtime_error("disk full"); });
      ADD_FAILURE() << "expected the job's exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk full");
    }
  });
  // Waits for the pool's threads to end while io still exists.
  pool.join();
}

TEST(RunBlocking, CallersContextStaysBusyWhileTheJobRuns) {
  asio::io_context io;
  asio::thread_pool pool(1);
  // They fix the order across threads: started says that the job occupies the pool thread, release
  // lets it finish.
  std::promise<void> started, release;
  bool resumed = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // While the job blocks, this context has no handler of its own to run. run_blocking has to
        // count as outstanding work there, or io.run() would return early and the coroutine would
        // never resume.
        co_await run_blocking(pool.get_executor(), [&] {
          started.set_value();
          release.get_future().wait();
        });
        resumed = true;
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  // Releasing only after the job has begun makes sure that the coroutine is suspended on a running
  // job, and not on one still queued.
  started.get_future().wait();
  release.set_value();
  runner.join();  // io.run() returns only once the coroutine has resumed and ended
  EXPECT_TRUE(resumed);
  pool.join();
}

}  // namespace
}  // namespace qb::async
