#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qb::async {
template <class T>
class Channel;
}

namespace qb::auth {

inline constexpr std::chrono::seconds login_memory_lifetime{60};
inline constexpr std::size_t login_memory_entries = 1024;
inline constexpr std::size_t login_checks_in_flight = 64;

// How a password check ended, for every request that waited for it.
enum class CheckOutcome {
  passed,
  refused,
  busy,     // no turn at the hash in time, or the check failed to run
  dropped,  // given up before it hashed (its starter could not pay, or nobody waited any more): start over
};

// One password check of one Authorization value in progress. Requests with the same value wait for its outcome
// instead of checking again.
class PendingCheck {
 public:
  using Clock = std::chrono::steady_clock;

  PendingCheck(Clock::time_point started, bool renewal);
  PendingCheck(const PendingCheck&) = delete;
  PendingCheck& operator=(const PendingCheck&) = delete;

  Clock::time_point started() const { return started_; }
  // Started for a login still recalled, to renew it before it lapses: it runs with nobody waiting.
  bool renewal() const { return renewal_; }

  // The outcome, once published; nullopt when `stop` is requested first. Only a request counted as waiting (see
  // LoginMemory::visit) may wait, and it calls leave() once it stops waiting, whichever way.
  boost::asio::awaitable<std::optional<CheckOutcome>> outcome(std::stop_token stop);
  void leave();

  // Asked once nobody waits for a check that has not begun hashing: its wait for a turn may end.
  std::stop_token unwanted() const { return unwanted_source_.get_token(); }
  // Called when the check gets its turn at the hash: false when it is unwanted by then.
  bool begin_hashing();

 private:
  friend class LoginMemory;
  void join();
  void publish(CheckOutcome outcome);

  const Clock::time_point started_;
  const bool renewal_;
  std::array<std::uint8_t, 32> digest_{};  // of the value checked, set by the memory that starts it
  std::mutex mutex_;
  std::size_t waiting_ = 0;
  bool hashing_ = false;
  bool unwanted_ = false;
  std::optional<CheckOutcome> outcome_;
  std::vector<std::shared_ptr<async::Channel<CheckOutcome>>> listeners_;
  std::stop_source unwanted_source_;
};

struct LoginMemoryLimits {
  std::chrono::steady_clock::duration lifetime = login_memory_lifetime;
  std::chrono::steady_clock::duration renew_within = login_memory_lifetime / 3;
  std::size_t max_entries = login_memory_entries;
  std::size_t max_checks = login_checks_in_flight;

  // The defaults with another lifetime, renewed within its last third.
  static LoginMemoryLimits with_lifetime(std::chrono::steady_clock::duration lifetime);
};

// Authorization values that passed the password check lately, so that a logged-in client's requests do not each
// pay for a bcrypt verification, and the checks in progress, so that concurrent requests with one value share one.
// Only a keyed hash of each value is kept (HMAC-SHA-256 under a random key drawn for this memory), never the value
// or the password; a check is shared only by requests whose values are byte for byte the same. A value is recalled
// for `lifetime` after the check that passed it; used within `renew_within` of that end, it is checked again in the
// background. At most `max_entries` values are held, the oldest giving way, and at most `max_checks` checks run.
// Safe to call from any thread; does no I/O.
class LoginMemory {
 public:
  using Clock = std::chrono::steady_clock;

  using Limits = LoginMemoryLimits;

  explicit LoginMemory(Limits limits = {});
  LoginMemory(const LoginMemory&) = delete;
  LoginMemory& operator=(const LoginMemory&) = delete;

  enum class Step {
    recalled,  // passed less than the lifetime ago: accept
    renew,     // recalled, and near its end: accept, and run `check` with nobody waiting
    wait,      // another request checks this value: wait for `check`
    lead,      // unknown: run `check`, which others may wait for
    full,      // unknown, and `max_checks` checks run already
  };
  struct Visit {
    Step step;
    std::shared_ptr<PendingCheck> check;  // renew, wait and lead; the request counts as waiting for wait and lead
  };

  // What a request carrying `authorization` (its only such header) at `now` does.
  Visit visit(std::string_view authorization, Clock::time_point now);
  // Ends `check` (once): passed remembers its value as checked at the check's start, refused forgets it; then every
  // waiting request gets `outcome`.
  void finish(const std::shared_ptr<PendingCheck>& check, CheckOutcome outcome);

  std::size_t size() const;
  std::size_t checks_in_flight() const;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const;
  };
  struct Entry {
    Digest digest;
    Clock::time_point expires;
  };
  using Order = std::list<Entry>;

  Digest digest_of(std::string_view authorization) const;
  // Drops entries from the oldest on while they have expired.
  void drop_expired(Clock::time_point now);
  void remember(const Digest& digest, Clock::time_point checked);
  void forget(const Digest& digest);

  const Limits limits_;
  std::array<std::uint8_t, 32> key_;

  mutable std::mutex mutex_;
  Order order_;  // oldest first
  std::unordered_map<Digest, Order::iterator, DigestHash> entries_;
  std::unordered_map<Digest, std::shared_ptr<PendingCheck>, DigestHash> checks_;
};

}  // namespace qb::auth
