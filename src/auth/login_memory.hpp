#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace qb::auth {

inline constexpr std::chrono::seconds login_memory_lifetime{60};
inline constexpr std::size_t login_memory_entries = 1024;

// Authorization values that passed the password check lately, so that a logged-in client's requests do not each
// pay for a bcrypt verification. Only a keyed hash of each value is kept (HMAC-SHA-256 under a random key drawn
// for this memory), never the value or the password. A value is recalled for `lifetime` after the check that
// passed it; at most `max_entries` values are held, the oldest giving way. Safe to call from any thread; does no
// I/O.
class LoginMemory {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginMemory(Clock::duration lifetime = login_memory_lifetime,
                       std::size_t max_entries = login_memory_entries);
  LoginMemory(const LoginMemory&) = delete;
  LoginMemory& operator=(const LoginMemory&) = delete;

  // True when `authorization` passed a check less than the lifetime before `now`.
  bool recalls(std::string_view authorization, Clock::time_point now);
  // Records that `authorization` passed its check at `now`.
  void remember(std::string_view authorization, Clock::time_point now);

  std::size_t size() const;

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

  const Clock::duration lifetime_;
  const std::size_t max_entries_;
  std::array<std::uint8_t, 32> key_;

  mutable std::mutex mutex_;
  Order order_;  // oldest first
  std::unordered_map<Digest, Order::iterator, DigestHash> entries_;
};

}  // namespace qb::auth
